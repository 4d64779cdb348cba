// The scan driver: one run from the title to the closing pause. It owns the
// order of everything a run does and the candidate filter.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control_events.h"
#include "platform/file_system.h"

namespace direvive {

struct Platform {
  Console& console;
  FileSystem& files;
  Clock& clock;
  ControlEvents& controlEvents;
};

// Whether an entry of this size and path goes to the probe.
bool isCandidate(std::int64_t size, std::string_view path);

// The whole run; returns the process's exit status.
int runScan(const Platform& platform);

}  // namespace direvive
