// What the console control routine does, apart from the system that calls
// it: for every event, run the clean-up the scan registered, then leave the
// event to the system's default handling, which ends the process.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "platform/control_events.h"

namespace direvive {

// The system's side, registering onEvent with the console, is the Win32
// layer's; everything else is here, so tests can run a scan with it.
class ControlRoutine : public ControlEvents {
 public:
  // An empty function removes the clean-up. Waits while a clean-up runs,
  // so nothing it uses can be destroyed beneath it.
  void setCleanUp(std::function<void()> cleanUp) override {
    std::lock_guard lock(mutex_);
    cleanUp_ = std::move(cleanUp);
  }

  // Called on the event's own thread. Every event gets the clean-up: the
  // window closed, and also Ctrl+C, Ctrl+Break, log-off and shut-down, so
  // every find shown is in the log whatever ends the run. The answer is
  // whether the event was handled, and it never is: the default handling
  // follows and ends the process. When events follow each other the
  // clean-up runs for each, and must not mind.
  bool onEvent([[maybe_unused]] unsigned long event) {
    std::lock_guard lock(mutex_);
    if (cleanUp_) cleanUp_();
    return false;
  }

 private:
  std::mutex mutex_;  // guards cleanUp_, and is held while it runs
  std::function<void()> cleanUp_;
};

}  // namespace direvive
