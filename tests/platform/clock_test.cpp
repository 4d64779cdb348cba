// The real millisecond clock against the real delay: a wrong tick rate
// (counter ticks, microseconds or seconds instead of milliseconds) shows at
// once. Only a lower bound is firm; the upper one just catches a wrong unit
// (microseconds read as a thousand times the delay), far above what a
// loaded machine adds.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/system.h"

namespace direvive {
namespace {

TEST(RealClock, CountsMillisecondsAcrossADelay) {
  const auto clock = makeClock();
  constexpr std::uint32_t kDelayMs = 50;
  const std::uint32_t before = clock->milliseconds();
  clock->delay(kDelayMs);
  const std::uint32_t elapsed = clock->milliseconds() - before;
  // A reading truncates to whole milliseconds, so one may be lost.
  EXPECT_GE(elapsed, kDelayMs - 1);
  EXPECT_LT(elapsed, 500 * kDelayMs);
}

}  // namespace
}  // namespace direvive
