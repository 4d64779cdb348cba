// What the console control routine does, apart from the system that calls
// it: for every event, run the clean-up the scan registered, then leave the
// event to the system's default handling, which ends the process.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace direvive {

class ControlRoutine {
 public:
  // An empty function removes the clean-up. Waits while a clean-up runs,
  // so nothing it uses can be destroyed beneath it.
  void setCleanUp(std::function<void()> cleanUp) {
    std::lock_guard lock(mutex_);
    cleanUp_ = std::move(cleanUp);
  }

  // Called on the event's own thread, for any event: the window closed,
  // Ctrl+C, Ctrl+Break, log-off or shut-down. The answer is whether the
  // event was handled, and it never is, so the default handling follows.
  // The clean-up may run more than once when events follow each other, and
  // must not mind.
  bool onEvent() {
    std::lock_guard lock(mutex_);
    if (cleanUp_) cleanUp_();
    return false;
  }

 private:
  std::mutex mutex_;  // guards cleanUp_, and is held while it runs
  std::function<void()> cleanUp_;
};

}  // namespace direvive
