#include "platform/control_routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace direvive {
namespace {

// The console's event codes: Ctrl+C, Ctrl+Break, the window closed,
// log-off, shut-down.
constexpr unsigned long kConsoleEvents[] = {0, 1, 2, 5, 6};

TEST(ControlRoutine, EveryEventRunsTheCleanUpThenGoesToTheDefaultHandling) {
  ControlRoutine routine;
  int cleanUps = 0;
  routine.setCleanUp([&] { ++cleanUps; });
  for (const unsigned long event : kConsoleEvents) {
    SCOPED_TRACE(event);
    const int before = cleanUps;
    EXPECT_FALSE(routine.onEvent(event)) << "a handled event would keep the process alive";
    EXPECT_EQ(cleanUps, before + 1);
  }
}

TEST(ControlRoutine, WithoutACleanUpEventsGoStraightToTheDefaultHandling) {
  ControlRoutine routine;
  EXPECT_FALSE(routine.onEvent(2));
  int cleanUps = 0;
  routine.setCleanUp([&] { ++cleanUps; });
  routine.setCleanUp({});
  EXPECT_FALSE(routine.onEvent(2));
  EXPECT_EQ(cleanUps, 0);
}

// The driver removes its clean-up before what the clean-up uses goes away;
// that must wait for a clean-up already running on the event's thread.
TEST(ControlRoutine, RemovingTheCleanUpWaitsForOneThatIsRunning) {
  ControlRoutine routine;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  routine.setCleanUp([&] {
    started.set_value();
    released.wait();
  });
  std::thread eventThread([&] { routine.onEvent(2); });
  started.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    routine.setCleanUp({});
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "the clean-up was removed while it ran";
  release.set_value();
  remover.join();
  eventThread.join();
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace direvive
