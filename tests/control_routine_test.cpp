#include "platform/control_routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/fakes/fake_platform.h"
#include "tests/fakes/pe_image.h"

namespace direvive {
namespace {

// The console's event codes: Ctrl+C, Ctrl+Break, the window closed,
// log-off, shut-down.
constexpr unsigned long kConsoleEvents[] = {0, 1, 2, 5, 6};
constexpr unsigned long kWindowClosed = 2;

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
  // A short window while the remover must stay blocked: long enough to
  // catch one that does not wait, bounded since nothing signals the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // bounds the window while blocked
  EXPECT_FALSE(removed) << "the clean-up was removed while it ran";
  release.set_value();
  remover.join();
  eventThread.join();
  EXPECT_TRUE(removed);
}

// The window closed mid-scan, delivered through the routine as the console
// would deliver it (Wine cannot close a console window): the routine hands
// the event on, and the log holds the find already shown and nothing after.
TEST(ControlRoutine, WindowClosedMidScanKeepsTheShownFindsInTheLog) {
  testing::FakePlatform fake;
  fake.files.addDirectory("/w");
  fake.console.keys = {"y"};
  // The scan fetches a batch of files at a time: the small ones put b in
  // the batch after a's.
  fake.files.addFile("/w/a.jpg", testing::mzOnly());
  for (int i = 0; i < 200; ++i) fake.files.addFile("/w/small" + std::to_string(i), "x");
  for (const char* name : {"/w/b.jpg", "/w/c.jpg"}) fake.files.addFile(name, testing::mzOnly());

  ControlRoutine routine;
  std::thread event;
  std::atomic<bool> handled{true};
  fake.console.afterPrintLine = [&](std::string_view line) {
    if (line == "\rEXE: a.jpg") event = std::thread([&] { handled = routine.onEvent(kWindowClosed); });
  };
  fake.files.beforeSize = [&](std::string_view path) {
    if (path.ends_with("b.jpg") && event.joinable()) event.join();
  };
  runScan(Platform{fake.console, fake.files, fake.clock, routine});
  if (event.joinable()) event.join();

  EXPECT_FALSE(handled) << "the default handling must end the process";
  EXPECT_EQ(fake.files.content("/w/Direvive.log"), "EXE: " + testing::native("/w/a.jpg") + "\r\n");
  EXPECT_EQ(fake.console.output.find("b.jpg"), std::string::npos);
  EXPECT_GE(fake.console.restores, 1);
}

}  // namespace
}  // namespace direvive
