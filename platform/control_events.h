// Console control events: the window closed, Ctrl+C, Ctrl+Break, log-off and
// shut-down (on POSIX: hang-up, interrupt, quit, terminate).
#pragma once

#include <functional>

namespace direvive {

struct ControlEvents {
  virtual ~ControlEvents() = default;

  // For every event, `cleanUp` runs on the event's own thread and then the
  // event gets the system's default handling, which ends the process. An
  // empty function removes the clean-up; that call waits for a clean-up
  // already running, so nothing it uses can be destroyed beneath it.
  virtual void setCleanUp(std::function<void()> cleanUp) = 0;
};

}  // namespace direvive
