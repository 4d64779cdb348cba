#include <sched.h>

#include <algorithm>
#include <thread>

#include "platform/system.h"

namespace direvive {

// The processors this process may run on: a run started under taskset or
// in a container limited to two CPUs should not size its pools for all.
unsigned usableProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace direvive
