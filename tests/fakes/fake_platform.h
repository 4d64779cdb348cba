// The fake clock and control events, and one bundle of all fakes for tests
// that run the driver.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "app/scan_driver.h"
#include "platform/clock.h"
#include "platform/control_events.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_file_system.h"

namespace direvive::testing {

class FakeClock final : public Clock {
 public:
  // Scripted readings in order; the last one repeats when they run out.
  // Prefetch workers read the clock too, so readings are taken under a
  // lock.
  std::deque<std::uint32_t> readings{0};
  std::vector<std::uint32_t> delays;

  std::uint32_t milliseconds() override {
    const std::lock_guard lock(mutex_);
    const std::uint32_t now = readings.front();
    if (readings.size() > 1) readings.pop_front();
    return now;
  }
  void delay(std::uint32_t milliseconds) override { delays.push_back(milliseconds); }

 private:
  std::mutex mutex_;
};

class FakeControlEvents final : public ControlEvents {
 public:
  std::function<void()> cleanUp;
  void setCleanUp(std::function<void()> newCleanUp) override { cleanUp = std::move(newCleanUp); }
  // What the system does on an event: the clean-up, if one is set.
  void raise() {
    if (cleanUp) cleanUp();
  }
};

struct FakePlatform {
  FakeConsole console;
  FakeFileSystem files;
  FakeClock clock;
  FakeControlEvents controlEvents;

  Platform platform() { return Platform{console, files, clock, controlEvents}; }
};

}  // namespace direvive::testing
