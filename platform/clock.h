// The millisecond clock and the delay.
#pragma once

#include <cstdint>

namespace direvive {

struct Clock {
  virtual ~Clock() = default;

  // Milliseconds from an arbitrary origin; only the low 32 bits, so callers
  // subtract in unsigned arithmetic and a wrap does no harm.
  virtual std::uint32_t milliseconds() = 0;
  virtual void delay(std::uint32_t milliseconds) = 0;
};

}  // namespace direvive
