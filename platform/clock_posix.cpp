/*
 * Reads the monotonic clock as milliseconds and sleeps until an absolute monotonic deadline, so
 * changes to the wall clock move neither; makeClock hands out this implementation.
 */
#include <time.h>

#include <cerrno>

#include "platform/system.h"

namespace direvive {
namespace {

class PosixClock final : public Clock {
 public:
  std::uint32_t milliseconds() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Computed in 64 bits before truncating: 5 s and 250000000 ns give 5250.
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
  }

  // An absolute deadline, so a signal that interrupts the sleep does not
  // stretch or shorten it.
  void delay(std::uint32_t milliseconds) override {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Carry keeps tv_nsec below one second: 900000000 ns plus 300 ms becomes one more second and
    // 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns the error number rather than setting errno; any result other than
    // EINTR ends the wait.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }
};

}  // namespace

std::unique_ptr<Clock> makeClock() { return std::make_unique<PosixClock>(); }

}  // namespace direvive
