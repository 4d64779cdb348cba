#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "platform/system.h"

namespace direvive {

// The processors this process may run on (its affinity mask covers its
// own processor group), so a run limited to two CPUs sizes its pools for two.
unsigned usableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace direvive
