#include <windows.h>
#include <mmsystem.h>

#include <mutex>

#include "platform/system.h"

namespace direvive {
namespace {

constexpr LONGLONG kMillisecondsPerSecond = 1000;

class Win32Clock final : public Clock {
 public:
  // The counter's rate is worked out at the first reading. Without a
  // counter, or with one too slow to count milliseconds, the tick count
  // serves instead.
  std::uint32_t milliseconds() override {
    std::call_once(rateKnown_, [this] {
      LARGE_INTEGER frequency{};
      if (::QueryPerformanceFrequency(&frequency)) ticksPerMillisecond_ = frequency.QuadPart / kMillisecondsPerSecond;
    });
    LARGE_INTEGER counter{};
    if (ticksPerMillisecond_ > 0 && ::QueryPerformanceCounter(&counter)) {
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(counter.QuadPart / ticksPerMillisecond_));
    }
    return static_cast<std::uint32_t>(::GetTickCount());
  }

  // The default timer resolution (about 15.6 ms) would stretch short
  // delays; 1 ms is asked for once, on the first delay, and kept until
  // the process ends.
  void delay(std::uint32_t milliseconds) override {
    std::call_once(resolutionSet_, [] { ::timeBeginPeriod(1); });
    ::Sleep(milliseconds);
  }

 private:
  std::once_flag rateKnown_;
  LONGLONG ticksPerMillisecond_ = 0;
  std::once_flag resolutionSet_;
};

}  // namespace

std::unique_ptr<Clock> makeClock() { return std::make_unique<Win32Clock>(); }

}  // namespace direvive
