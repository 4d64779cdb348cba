// The run over the fake platform, screen, log and error stream byte for
// byte. In this file, in order:
//   - Driver: a run's screen and log, the answer, the progress marks and the
//     count while the table loads, what could not be looked at or logged and
//     how it is named, a start renamed or without a path, the clock's wrap,
//     a control event, out of memory, files that change after the table;
//   - WithHelpers: listers and fetchers ahead of the scan: a helper that
//     throws, threads that cannot start, a listing stuck where the walk
//     does not go;
//   - DriverOptions: what each option does to the run and its status, JSON
//     Lines, a log the user named, a write error on standard output.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "app/json_lines.h"
#include "app/scan_driver.h"
#include "platform/threads.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/pe_image.h"
#include "tests/walk_model.h"

namespace direvive {
namespace {

using testing::FakePlatform;
using testing::native;

const std::string kHead =
    "\r\nDirevive v1.11\r\n"
    "Disguised executable finder  -  scans every file below the current directory\r\n"
    "\r\n"
    "Bare filenames (y/n): \r\n\r\n"
    "Loading file table... OK\r\n\r\n";

std::string tail(int files, const char* seconds, int found, int exes, int dlls) {
  char text[200];
  std::snprintf(text, sizeof text,
                "\r   \r\n\r\n %d files inspected in %s sec.\r\n %d disguised executables found (%d EXEs and %d DLLs)\r\n",
                files, seconds, found, exes, dlls);
  return text;
}

std::string exeImage() { return testing::mzOnly(); }
std::string dllImage() { return testing::peImage(testing::ImageKind::Dll, testing::Machine::X64); }

class Driver : public ::testing::Test {
 protected:
  Driver() {
    fake.files.addDirectory("/w");
    fake.console.keys = {"y"};
  }
  int run() { return runScan(fake.platform()); }

  FakePlatform fake;
};

TEST_F(Driver, ScreenAndLogOfARun) {
  fake.files.addFile("/w/notes.txt", "plain");
  fake.files.addFile("/w/holiday.jpg", exeImage());
  fake.files.addFile("/w/sub/lib.png", dllImage());
  fake.files.addFile("/w/sub/real.EXE", exeImage());
  fake.files.addFile("/w/sub/deep/x.bin", exeImage());
  fake.clock.readings = {1000, 3345};

  EXPECT_EQ(run(), 0);

  EXPECT_EQ(fake.console.output, kHead +
                                      "\rEXE: holiday.jpg\r\n"
                                      "\rDLL: lib.png\r\n"
                                      "\rEXE: x.bin\r\n" +
                                      tail(6, "2.34", 3, 2, 1));
  EXPECT_EQ(fake.files.content("/w/Direvive.log"), "EXE: " + native("/w/holiday.jpg") + "\r\nDLL: " +
                                                      native("/w/sub/lib.png") + "\r\nEXE: " +
                                                      native("/w/sub/deep/x.bin") + "\r\n");
  EXPECT_EQ(fake.clock.delays, std::vector<std::uint32_t>{3135});
  EXPECT_GE(fake.console.restores, 1);
  EXPECT_FALSE(fake.controlEvents.cleanUp) << "the clean-up outlives the run";
  EXPECT_EQ(fake.files.openFiles, 0);
}

TEST_F(Driver, OnlyALowerCaseNAnswersForFullPaths) {
  fake.files.addFile("/w/sub/a.jpg", exeImage());
  const struct {
    std::deque<std::string> keys;
    bool fullPaths;
  } cases[] = {{{"n"}, true},  {{"", "", "n"}, true}, {{"N"}, false}, {{"y"}, false},
               {{"\r"}, false}, {{" "}, false},       {{"", "\x1b"}, false}};
  for (const auto& c : cases) {
    FakePlatform run;
    run.files.addFile("/w/sub/a.jpg", exeImage());
    run.console.keys = c.keys;
    runScan(run.platform());
    EXPECT_EQ(run.console.polls, static_cast<int>(c.keys.size()));
    const std::string shown = c.fullPaths ? native("/w/sub/a.jpg") : "a.jpg";
    EXPECT_NE(run.console.output.find("\rEXE: " + shown + "\r\n"), std::string::npos) << c.keys.back();
    EXPECT_EQ(run.files.content("/w/Direvive.log"), "EXE: " + native("/w/sub/a.jpg") + "\r\n");
  }
}

TEST_F(Driver, EmptyDirectoryHoldsOnlyTheLog) {
  run();
  EXPECT_EQ(fake.console.output, kHead + tail(1, "0.00", 0, 0, 0));
  EXPECT_EQ(fake.files.content("/w/Direvive.log"), "");
}

TEST_F(Driver, RunsTheSameWithoutALog) {
  fake.files.refuseLog = {LogTrouble::Reason::System, "Permission denied"};
  fake.files.addFile("/w/a.jpg", exeImage());
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.output, kHead + "\rEXE: a.jpg\r\n" + tail(1, "0.00", 1, 1, 0));
  EXPECT_FALSE(fake.files.exists("/w/Direvive.log"));
}

TEST_F(Driver, ProgressMarkAfterEveryCandidateAtAMultipleOf350) {
  for (int i = 1; i <= 1050; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/w/f%04d.jpg", i);
    if (i == 350) {
      fake.files.addFile(name, exeImage());
    } else if (i == 349 || i == 700) {
      fake.files.addFile(name, std::string(30000, 'x'));
    } else {
      fake.files.addFile(name, "small");  // passed over, also at 1050
    }
  }
  fake.console.keys = {"y"};
  run();
  EXPECT_EQ(fake.console.output, kHead + "\rEXE: f0350.jpg\r\n......" + tail(1051, "0.00", 1, 1, 0));
}

// The count shows a few times a second, from the clock, and goes before
// "OK"; what goes out is the same bytes as without it.
TEST_F(Driver, CountOfFilesWhileTheTableLoads) {
  for (const char* directory : {"/w/a", "/w/b", "/w/c"}) {
    for (int i = 0; i < 4096; ++i) fake.files.addFile(std::string(directory) + "/f" + std::to_string(i));
  }
  // Timer start, the walk's three looks at the clock, the end.
  fake.clock.readings = {1000, 1100, 1300, 1310, 6000};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.progress, (std::vector<std::string>{"8193", "end"})) << "the log is a file too";
  EXPECT_EQ(fake.console.output, kHead + tail(12289, "5.00", 0, 0, 0));
}

// What the run could not look at or log is said once, after the summary,
// on the error stream; the screen stays as it is.
TEST_F(Driver, WhatCouldNotBeDoneIsSaidAfterTheSummary) {
  fake.files.addFile("/w/a.jpg", exeImage());
  fake.files.addFile("/w/locked.jpg", exeImage());
  fake.files.failOpen("/w/locked.jpg");
  fake.files.addFile("/w/sub/b.jpg", exeImage());
  fake.files.failEnumeration("/w/sub");
  fake.files.addFile("/w/part/c.jpg", exeImage());
  fake.files.addFile("/w/part/d.jpg", exeImage());
  fake.files.failEnumerationAfter("/w/part", 3);
  fake.files.appendFails = [](std::string_view) { return true; };
  fake.console.afterPrintLine = [&](std::string_view line) {
    if (line.starts_with(" ") && line.find("disguised") != std::string_view::npos) {
      EXPECT_EQ(fake.console.errors, "") << "said before the summary";
    }
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.output, kHead + "\rEXE: a.jpg\r\n\rEXE: c.jpg\r\n" + tail(4, "0.00", 2, 2, 0));
  EXPECT_EQ(fake.console.errors,
            "direvive: Direvive.log: 2 records not written (No space left on device)\r\n"
            "direvive: 2 directories could not be listed and 1 file could not be read; "
            "finds among them are not reported\r\n"
            "direvive:   " +
                native("/w/sub") +
                " (Permission denied)\r\n"
                "direvive:   " +
                native("/w/part") +
                " (listing broke off)\r\n"
                "direvive:   " +
                native("/w/locked.jpg") + " (Permission denied)\r\n");
}

// Each place the scan could not look at is named with its reason, the
// walk's directories first, then the scan's files; a directory listed as a
// file counts among the directories, a name listed twice is not looked at
// again, and a file kept online only is never opened: a candidate of them
// is named among the files not read, and the notice that says why follows
// the named places.
TEST_F(Driver, NamesWhatItCouldNotLookAt) {
  fake.files.addFile("/w/twice/a.jpg", exeImage());
  fake.files.listTwice("/w/twice");
  fake.files.addFile("/w/sub/b.jpg", exeImage());
  fake.files.failEnumeration("/w/sub");
  fake.files.addFile("/w/x/locked.jpg", exeImage());
  fake.files.failOpen("/w/x/locked.jpg");
  fake.files.addFile("/w/x/asFile/c.jpg", exeImage());
  fake.files.listAsFile("/w/x/asFile");
  fake.files.addFile("/w/x/dup.jpg", exeImage());
  fake.files.listTwice("/w/x/dup.jpg");
  fake.files.addFile("/w/x/cloud.jpg", exeImage());
  fake.files.keepOnlineOnly("/w/x/cloud.jpg");
  fake.files.addFile("/w/x/small cloud.jpg", "MZ");
  fake.files.keepOnlineOnly("/w/x/small cloud.jpg");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.output, kHead + tail(6, "0.00", 0, 0, 0));
  EXPECT_EQ(fake.console.errors,
            "direvive: 3 directories could not be listed and 3 files could not be read; "
            "finds among them are not reported\r\n"
            "direvive:   " + native("/w/twice") + " (listed twice)\r\n"
            "direvive:   " + native("/w/sub") + " (Permission denied)\r\n"
            "direvive:   " + native("/w/x/locked.jpg") + " (Permission denied)\r\n"
            "direvive:   " + native("/w/x/asFile") + " (a directory listed as a file)\r\n"
            "direvive:   " + native("/w/x/dup.jpg") + " (listed twice)\r\n"
            "direvive:   " + native("/w/x/cloud.jpg") + " (kept online only)\r\n"
            "direvive: 1 file is kept online only and was not downloaded; a find in it is not reported\r\n");
  for (const std::string& opened : fake.files.opened) EXPECT_EQ(opened.find("cloud"), std::string::npos) << opened;
  for (const std::string& sized : fake.files.sizeLookups) EXPECT_EQ(sized.find("cloud"), std::string::npos) << sized;
}

// The words of the walk's own reason for a directory met again.
TEST_F(Driver, NamesADirectoryMetAgainWithoutALink) {
  fake.files.addFile("/w/a/x.jpg", exeImage());
  fake.files.addHardLink("/w/b", "/w/a");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.errors,
            "direvive: 1 directory could not be listed and 0 files could not be read; "
            "finds among them are not reported\r\n"
            "direvive:   " + native("/w/b") + " (same identity as another directory)\r\n");
}

// A start with no path from here (reached in another mount namespace):
// finds are named relative to it, and that is said first at the end.
TEST_F(Driver, AStartWithoutAPathIsSaidFirstAndNamesFindsRelativeToIt) {
  fake.files.startWithoutPath = true;
  fake.files.addFile("/w/usr/lib/payload.jpg", exeImage());
  fake.files.addFile("/w/sub/b.jpg", exeImage());
  fake.files.failEnumeration("/w/sub");
  fake.files.appendFails = [](std::string_view) { return true; };
  fake.console.keys = {"n"};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.output,
            kHead + "\rEXE: " + native("./usr/lib/payload.jpg") + "\r\n" + tail(2, "0.00", 1, 1, 0));
  EXPECT_EQ(fake.console.errors,
            "direvive: the start directory has no path from here; finds are named relative to it\r\n"
            "direvive: Direvive.log: 1 record not written (No space left on device)\r\n"
            "direvive: 1 directory could not be listed and 0 files could not be read; "
            "finds among them are not reported\r\n"
            "direvive:   " + native("./sub") + " (Permission denied)\r\n");
}

TEST_F(Driver, NamesTheFirstTenAndCountsTheRest) {
  for (int i = 0; i < 13; ++i) {
    const std::string directory = "/w/d" + std::to_string(i);
    fake.files.addFile(directory + "/a.jpg");
    fake.files.failEnumeration(directory);
  }
  EXPECT_EQ(run(), 0);
  std::string expected = "direvive: 13 directories could not be listed and 0 files could not be read; "
                         "finds among them are not reported\r\n";
  for (int i = 0; i < 10; ++i) expected += "direvive:   " + native("/w/d" + std::to_string(i)) + " (Permission denied)\r\n";
  expected += "direvive:   and 3 more\r\n";
  EXPECT_EQ(fake.console.errors, expected);
}

// The start is held from the moment it is opened: renamed while the walk
// goes on, it is still the directory scanned, its files are reported under
// the path the run started with, and the log stays with it.
TEST_F(Driver, TheStartRenamedMidWalkIsStillTheOneScanned) {
  fake.files.addFile("/w/a/x.jpg", exeImage());
  fake.files.addFile("/w/b/y.jpg", exeImage());
  fake.files.beforeListing = [&](std::string_view path) {
    if (path == native("/w/b")) fake.files.rename("/w", "/moved");
  };
  fake.console.keys = {"n"};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.output,
            kHead + "\rEXE: " + native("/w/a/x.jpg") + "\r\n\rEXE: " + native("/w/b/y.jpg") + "\r\n" +
                tail(3, "0.00", 2, 2, 0));
  EXPECT_EQ(fake.files.content("/moved/Direvive.log"),
            "EXE: " + native("/w/a/x.jpg") + "\r\nEXE: " + native("/w/b/y.jpg") + "\r\n");
}

TEST_F(Driver, ALogNotKeptIsSaidWithItsReason) {
  fake.files.addFile("/w/a.jpg", exeImage());
  fake.files.refuseLog = {LogTrouble::Reason::OtherHardLinks, {}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(fake.console.errors,
            "direvive: Direvive.log not kept (has other hard links); finds are shown but not logged\r\n");
}

TEST_F(Driver, ElapsedTimeSurvivesAClockWrap) {
  fake.clock.readings = {0xFFFFFF00u, 0x00000100u};
  run();
  EXPECT_NE(fake.console.output.find(" 1 files inspected in 0.51 sec.\r\n"), std::string::npos);
  FakePlatform longRun;
  longRun.console.keys = {"y"};
  longRun.clock.readings = {5, 5 + 123456789};
  runScan(longRun.platform());
  EXPECT_NE(longRun.console.output.find(" files inspected in 123456.78 sec.\r\n"), std::string::npos);
}

TEST_F(Driver, ControlEventKeepsEveryFindShownSoFarAndEndsReporting) {
  fake.files.addFile("/w/a.jpg", exeImage());
  // The scan fetches a batch of files at a time: the small ones put b in
  // the batch after a's.
  for (int i = 0; i < 200; ++i) fake.files.addFile("/w/small" + std::to_string(i), "x");
  fake.files.addFile("/w/b.jpg", exeImage());
  fake.files.addFile("/w/c.jpg", exeImage());
  std::thread event;
  // The event comes while a's line is being written, on its own thread as
  // the system would deliver it.
  fake.console.afterPrintLine = [&](std::string_view line) {
    if (line == "\rEXE: a.jpg") event = std::thread([&] { fake.controlEvents.raise(); });
  };
  fake.files.beforeSize = [&](std::string_view path) {
    if (path.ends_with("b.jpg") && event.joinable()) event.join();
  };
  run();
  EXPECT_EQ(fake.files.content("/w/Direvive.log"), "EXE: " + native("/w/a.jpg") + "\r\n");
  EXPECT_EQ(fake.console.output.find("b.jpg"), std::string::npos);
  EXPECT_EQ(fake.console.output.find("c.jpg"), std::string::npos);
  EXPECT_GE(fake.console.restores, 1);
}

TEST_F(Driver, OutOfMemoryEndsTheRunWithTheLogWritten) {
  fake.files.addFile("/w/a.jpg", exeImage());
  // In the batch after a's, so a is shown before b is fetched.
  for (int i = 0; i < 200; ++i) fake.files.addFile("/w/small" + std::to_string(i), "x");
  fake.files.addFile("/w/b.jpg", exeImage());
  fake.files.beforeSize = [](std::string_view path) {
    if (path.ends_with("b.jpg")) throw std::bad_alloc();
  };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fake.console.errors, "direvive: out of memory\r\n");
  EXPECT_EQ(fake.files.content("/w/Direvive.log"), "EXE: " + native("/w/a.jpg") + "\r\n");
  EXPECT_TRUE(fake.clock.delays.empty());
  EXPECT_GE(fake.console.restores, 1);
}

TEST_F(Driver, FilesThatChangeAfterTheTableAreJudgedAsTheyAreThen) {
  fake.files.addFile("/w/gone.jpg", exeImage());
  fake.files.addFile("/w/shrunk.jpg", exeImage());
  fake.files.addFile("/w/grown.jpg", "MZ");
  fake.files.addFile("/w/now a dir.jpg", exeImage());
  fake.files.addFile("/w/vanishes at open.jpg", exeImage());
  fake.files.beforeSize = [&](std::string_view path) {
    if (path.ends_with("gone.jpg")) fake.files.remove("/w/gone.jpg");
    if (path.ends_with("shrunk.jpg")) fake.files.content("/w/shrunk.jpg").resize(100);
    if (path.ends_with("grown.jpg")) fake.files.content("/w/grown.jpg").resize(30000);
    if (path.ends_with("now a dir.jpg")) {
      fake.files.remove("/w/now a dir.jpg");
      fake.files.addDirectory("/w/now a dir.jpg");
    }
  };
  fake.files.beforeOpen = [&](std::string_view path) {
    if (path.ends_with("vanishes at open.jpg")) fake.files.remove("/w/vanishes at open.jpg");
  };
  run();
  EXPECT_EQ(fake.console.output, kHead + "\rEXE: grown.jpg\r\n" + tail(6, "0.00", 1, 1, 0));
}

// The same fake for the scan's thread and for helpers that list and fetch
// ahead of it, one call at a time; a test may wrap the helpers' file
// systems.
class WithHelpers : public ::testing::Test {
 protected:
  WithHelpers() {
    fake.files.addDirectory("/w");
    fake.console.keys = {"y"};
  }

  int run(unsigned listers, unsigned fetchers) {
    threads.walk.makeFiles = shared.factory();
    threads.walk.listers = listers;
    threads.fetchers = fetchers;
    threads.prefetch.window = 8;
    return runScan(Platform{fake.console, shared.files(), fake.clock, fake.controlEvents,
                            listers + fetchers > 0 ? &threads : nullptr});
  }

  void addTree() {
    for (int d = 0; d < 12; ++d) {
      for (int f = 0; f < 5; ++f) {
        const std::string path = "/w/d" + std::to_string(d) + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".jpg";
        fake.files.addFile(path, (d + f) % 3 == 0 ? exeImage() : dllImage());
      }
    }
  }

  FakePlatform fake;
  testing::SharedFake shared{fake.files};
  ScanThreads threads;
};

// Helpers' file systems that throw: a lister on every listing, a fetcher
// on one file's size look-up, as running out of memory there would.
struct Thrown {
  std::mutex mutex;
  std::condition_variable changed;
  bool once = false;
};

class ThrowsOn final : public testing::ForwardingFileSystem {
 public:
  ThrowsOn(std::unique_ptr<FileSystem> files, Thrown& thrown, bool listing)
      : ForwardingFileSystem(std::move(files)), thrown_(thrown), listing_(listing) {}
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    if (listing_) raise();
    return ForwardingFileSystem::beginEnumeration(parent, name, kind);
  }
  FileStatus fileStatus(const PlaceRef& directory, std::string_view name) override {
    if (!listing_ && name == "last.jpg") raise();
    return ForwardingFileSystem::fileStatus(directory, name);
  }

 private:
  void raise() {
    {
      std::lock_guard lock(thrown_.mutex);
      thrown_.once = true;
    }
    thrown_.changed.notify_all();
    throw std::bad_alloc();
  }
  Thrown& thrown_;
  const bool listing_;
};

// The walk's own listings below the start wait until a helper has thrown,
// so the walk meets a record that a helper failed to make. The bound only
// keeps a run whose helpers never list from hanging: no loaded machine
// reaches it, and it is waited out once at most.
class WaitsForAThrow final : public testing::ForwardingFileSystem {
 public:
  WaitsForAThrow(FileSystem& files, Thrown& thrown) : ForwardingFileSystem(files), thrown_(thrown) {}
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    if (!name.empty()) {
      std::unique_lock lock(thrown_.mutex);
      patient_ = patient_ && thrown_.changed.wait_for(lock, std::chrono::minutes(2), [&] { return thrown_.once; });
    }
    return ForwardingFileSystem::beginEnumeration(parent, name, kind);
  }

 private:
  Thrown& thrown_;
  bool patient_ = true;  // under thrown_.mutex
};

// What a helper throws ends the run as the scan's own out of memory does:
// the message, status 1, every find shown in the log, the terminal put
// back; never the process ending on the helper's thread.
TEST_F(WithHelpers, AHelpersFailureEndsTheRunAsOutOfMemory) {
  addTree();
  fake.files.addFile("/w/zz/last.jpg", exeImage());
  for (const bool listing : {true, false}) {
    fake.console = {};
    fake.console.keys = {"y"};
    fake.files.remove("/w/Direvive.log");
    Thrown thrown;
    threads.walk.makeFiles = shared.factory([&](std::unique_ptr<FileSystem> files) -> std::unique_ptr<FileSystem> {
      return std::make_unique<ThrowsOn>(std::move(files), thrown, listing);
    });
    threads.walk.listers = listing ? 4 : 0;
    threads.fetchers = listing ? 0 : 4;
    WaitsForAThrow scanFiles(shared.files(), thrown);
    FileSystem& files = listing ? static_cast<FileSystem&>(scanFiles) : shared.files();
    EXPECT_EQ(runScan(Platform{fake.console, files, fake.clock, fake.controlEvents, &threads}), 1) << listing;
    EXPECT_EQ(fake.console.errors, "direvive: out of memory\r\n") << listing;
    const std::string log = fake.files.content("/w/Direvive.log");
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), fake.console.reportedNames.size())
        << listing;
    EXPECT_GE(fake.console.restores, 1);
    // What the helpers use goes with this round.
    shared.waitForHelpers();
  }
}

// A thread the system would not start makes a smaller pool, or none: the
// screen and the log are the serial run's.
TEST_F(WithHelpers, ThreadsThatCannotStartMakeASmallerPool) {
  addTree();
  ASSERT_EQ(run(0, 0), 0);
  const std::string screen = fake.console.output;
  const std::string log = fake.files.content("/w/Direvive.log");
  // Two listers start first, then two fetchers.
  for (const unsigned failing : {0u, 1u, 2u, 3u, 99u}) {
    for (const bool all : {false, true}) {
      setThreadStartFailures([&](unsigned started) { return all ? started >= failing : started == failing; });
      fake.console = {};
      fake.console.keys = {"y"};
      fake.files.content("/w/Direvive.log").clear();
      EXPECT_EQ(run(2, 2), 0);
      setThreadStartFailures({});
      EXPECT_EQ(fake.console.output, screen) << failing << (all ? " and after" : " alone");
      EXPECT_EQ(fake.files.content("/w/Direvive.log"), log) << failing << (all ? " and after" : " alone");
    }
  }
}

// Blocks a helper's listing of one directory until released, and says when
// helpers' file systems are gone (their threads ended).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
  int gone = 0;
};

class GatedListing final : public testing::ForwardingFileSystem {
 public:
  GatedListing(std::unique_ptr<FileSystem> files, Gate& gate) : ForwardingFileSystem(std::move(files)), gate_(gate) {}
  ~GatedListing() override {
    std::lock_guard lock(gate_.mutex);
    ++gate_.gone;
    gate_.changed.notify_all();
  }
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    if (name == "l5") {
      std::unique_lock lock(gate_.mutex);
      gate_.changed.wait(lock, [&] { return gate_.reached; });
    }
    if (name == "slow" && parent->name == "l6") {
      std::unique_lock lock(gate_.mutex);
      gate_.reached = true;
      gate_.changed.notify_all();
      gate_.changed.wait(lock, [&] { return gate_.open; });
    }
    return ForwardingFileSystem::beginEnumeration(parent, name, kind);
  }

 private:
  Gate& gate_;
};

// The walk's own listings of the links wait until a helper is stuck below
// the last of them, so the helpers get there first. The bound only keeps a
// run whose helpers never get there from hanging: no loaded machine
// reaches it, and it is waited out once at most.
class WalkAfterTheGate final : public testing::ForwardingFileSystem {
 public:
  WalkAfterTheGate(FileSystem& files, Gate& gate) : ForwardingFileSystem(files), gate_(gate) {}
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    if (name.size() == 2 && name[0] == 'l') {
      std::unique_lock lock(gate_.mutex);
      patient_ = patient_ && gate_.changed.wait_for(lock, std::chrono::minutes(2), [&] { return gate_.reached; });
    }
    return ForwardingFileSystem::beginEnumeration(parent, name, kind);
  }

 private:
  Gate& gate_;
  bool patient_ = true;  // under gate_.mutex
};

// A helper stuck listing a directory the walk then leaves out (reached
// through a link past the bound, as a dead mount below it would be): the
// run reaches "OK" and ends with the serial run's table, waiting for that
// helper neither on the way nor at its end.
TEST_F(WithHelpers, AListingStuckInADirectoryLeftOutHoldsNothingUp) {
  fake.files.addFile("/w/t/slow/inner.jpg", exeImage());
  fake.files.addFile("/w/t/mine.jpg", exeImage());
  for (int i = 1; i <= 6; ++i) fake.files.addLink("/w/a/l" + std::to_string(i), "/w/t");
  ASSERT_EQ(run(0, 0), 0);
  const std::string screen = fake.console.output;
  fake.console = {};
  fake.console.keys = {"y"};
  fake.files.content("/w/Direvive.log").clear();
  Gate gate;
  int made = 0;
  threads.walk.makeFiles = shared.factory([&](std::unique_ptr<FileSystem> files) -> std::unique_ptr<FileSystem> {
    ++made;
    return std::make_unique<GatedListing>(std::move(files), gate);
  });
  threads.walk.listers = 4;
  threads.fetchers = 0;
  WalkAfterTheGate walkFiles(shared.files(), gate);
  EXPECT_EQ(runScan(Platform{fake.console, walkFiles, fake.clock, fake.controlEvents, &threads}), 0);
  EXPECT_EQ(fake.console.output, screen);
  std::unique_lock lock(gate.mutex);
  EXPECT_TRUE(gate.reached) << "no helper got to the directory left out";
  EXPECT_LT(gate.gone, made) << "the stuck helper is still listing";
  gate.open = true;
  gate.changed.notify_all();
  // The fake outlives every helper that uses it.
  gate.changed.wait(lock, [&] { return gate.gone == made; });
}

// The options of a run over one tree: a find of each kind, a directory
// that cannot be listed. What goes out, what is asked, what is waited for,
// and the status.
TEST(DriverOptions, EachOptionShapesTheRunAndItsStatus) {
  using Names = RunOptions::Names;
  struct Case {
    const char* name;
    std::function<void(RunOptions&)> set;
    std::function<void(FakePlatform&)> tree;
    int status;
    bool asked;  // the prompt shown and a key read
    bool paused;
    std::string shown;  // what stands for the finds on standard output
  };
  const auto finds = [](FakePlatform& fake) {
    fake.files.addFile("/w/a.jpg", exeImage());
    fake.files.addFile("/w/sub/lib.png", dllImage());
  };
  const auto blocked = [&](FakePlatform& fake) {
    finds(fake);
    fake.files.addFile("/w/locked/c.jpg", exeImage());
    fake.files.failEnumeration("/w/locked");
  };
  const auto onlyBlocked = [](FakePlatform& fake) {
    fake.files.addFile("/w/locked/c.jpg", exeImage());
    fake.files.failEnumeration("/w/locked");
  };
  const std::string bare = "\rEXE: a.jpg\r\n\rDLL: lib.png\r\n";
  const std::string full = "\rEXE: " + native("/w/a.jpg") + "\r\n\rDLL: " + native("/w/sub/lib.png") + "\r\n";
  const Case cases[] = {
      {"none", [](RunOptions&) {}, blocked, 0, true, true, bare},
      {"--no-pause", [](RunOptions& o) { o.pause = false; }, finds, 0, true, false, bare},
      {"--full-paths", [](RunOptions& o) { o.names = Names::Full; }, finds, 0, false, true, full},
      {"--bare", [](RunOptions& o) { o.names = Names::Bare; }, finds, 0, false, true, bare},
      {"--exit-code, finds", [](RunOptions& o) { o.exitCode = true; }, blocked, 1, true, true, bare},
      {"--exit-code, incomplete", [](RunOptions& o) { o.exitCode = true; }, onlyBlocked, 3, true, true, ""},
      {"--exit-code, clean", [](RunOptions& o) { o.exitCode = true; }, [](FakePlatform&) {}, 0, true, true, ""},
      // A candidate kept online only was not looked at either.
      {"--exit-code, online only",
       [](RunOptions& o) { o.exitCode = true; },
       [](FakePlatform& fake) {
         fake.files.addFile("/w/cloud.jpg", exeImage());
         fake.files.keepOnlineOnly("/w/cloud.jpg");
       },
       3, true, true, ""},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.files.addDirectory("/w");
    c.tree(fake);
    fake.console.keys = {"y"};
    RunOptions options;
    c.set(options);
    EXPECT_EQ(runScan(fake.platform(), options), c.status) << c.name;
    EXPECT_EQ(fake.console.polls, c.asked ? 1 : 0) << c.name;
    const std::string prompt = c.asked ? "Bare filenames (y/n): " : "";
    EXPECT_TRUE(fake.console.output.starts_with("\r\nDirevive v1.11\r\n")) << c.name;
    // Without the question its line stays, empty.
    EXPECT_NE(fake.console.output.find("\r\n\r\n" + prompt + "\r\n\r\nLoading file table... OK\r\n\r\n" + c.shown +
                                       "\r   \r\n"),
              std::string::npos)
        << c.name << ": " << fake.console.output;
    EXPECT_EQ(fake.clock.delays, c.paused ? std::vector<std::uint32_t>{3135} : std::vector<std::uint32_t>{}) << c.name;
  }
}

// JSON Lines: the finds in the scan's order, every place not looked at,
// the summary last; nothing of the screen, no question, no pause; the log
// as always.
TEST(DriverOptions, JsonLinesInsteadOfTheScreen) {
  FakePlatform fake;
  fake.files.addFile("/w/a.jpg", exeImage());
  fake.files.addFile("/w/sub/lib.png", dllImage());
  fake.files.addFile("/w/sub/odd\xff\n.gif", exeImage());
  fake.files.addFile("/w/sub/progress.jpg", exeImage());
  for (int i = 0; i < 12; ++i) {
    fake.files.addFile("/w/locked" + std::to_string(i) + "/c.jpg", exeImage());
    fake.files.failEnumeration("/w/locked" + std::to_string(i));
  }
  fake.clock.readings = {1000, 3345};
  RunOptions options;
  options.json = true;
  options.exitCode = true;
  EXPECT_EQ(runScan(fake.platform(), options), 1);
  std::string expected = R"({"find":"EXE","path":")" + native("/w/a.jpg") + "\"}\n" + R"({"find":"DLL","path":")" +
                         native("/w/sub/lib.png") + "\"}\n" + R"({"find":"EXE","path_base64":")" +
                         base64(native("/w/sub/odd\xff\n.gif")) + "\"}\n" + R"({"find":"EXE","path":")" +
                         native("/w/sub/progress.jpg") + "\"}\n";
  for (int i = 0; i < 12; ++i) {
    expected +=
        R"({"not_looked_at":")" + native("/w/locked" + std::to_string(i)) + R"(","reason":"Permission denied"})" + "\n";
  }
  expected += R"({"summary":{"files":5,"finds":4,"exe":3,"dll":1,"not_looked_at":12,"seconds":2.34,"log":true}})"
              "\n";
  if (kPathSeparator == '\\') {
    // Backslashes are escaped in JSON.
    std::string escaped;
    for (char c : expected) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    expected = escaped;
  }
  EXPECT_EQ(fake.console.output, expected);
  EXPECT_EQ(fake.console.polls, 0);
  EXPECT_TRUE(fake.clock.delays.empty());
  EXPECT_EQ(fake.console.transcript.find('{' + std::string("15")), std::string::npos) << "no colour";
  EXPECT_EQ(fake.files.content("/w/Direvive.log"),
            "EXE: " + native("/w/a.jpg") + "\r\nDLL: " + native("/w/sub/lib.png") +
                "\r\nEXE: " + native("/w/sub/odd\xff\\x0A.gif") + "\r\nEXE: " + native("/w/sub/progress.jpg") + "\r\n");
  // Standard error keeps its lines: the first ten named.
  EXPECT_NE(fake.console.errors.find("and 2 more"), std::string::npos);
}

TEST(DriverOptions, JsonSummarySaysWhenFindsAreNotAllLogged) {
  for (const bool noLog : {false, true}) {
    FakePlatform fake;
    fake.files.addFile("/w/a.jpg", exeImage());
    if (!noLog) fake.files.appendFails = [](std::string_view) { return true; };
    RunOptions options;
    options.json = true;
    if (noLog) options.log = RunOptions::Log::None;
    EXPECT_EQ(runScan(fake.platform(), options), 0);
    EXPECT_TRUE(fake.console.output.ends_with(R"("not_looked_at":0,"seconds":0.0,"log":false}})"
                                              "\n"))
        << fake.console.output;
    EXPECT_EQ(fake.files.exists("/w/Direvive.log"), !noLog);
    // --no-log: no log, nothing said of it.
    EXPECT_EQ(fake.console.errors.empty(), noLog) << fake.console.errors;
  }
}

// --log FILE: the tree gets nothing; a FILE that cannot be had ends the run
// before the title, naming it escaped; records not written name it too.
TEST(DriverOptions, ANamedLogOrNoRun) {
  {
    FakePlatform fake;
    fake.files.addFile("/w/a.jpg", exeImage());
    fake.files.addDirectory("/logs");
    fake.console.keys = {"y"};
    RunOptions options;
    options.log = RunOptions::Log::Named;
    options.logFile = "/logs/run.log";
    EXPECT_EQ(runScan(fake.platform(), options), 0);
    EXPECT_FALSE(fake.files.exists("/w/Direvive.log"));
    EXPECT_EQ(fake.files.content("/logs/run.log"), "EXE: " + native("/w/a.jpg") + "\r\n");
  }
  {
    FakePlatform fake;
    fake.files.addFile("/w/a.jpg", exeImage());
    fake.files.addDirectory("/logs");
    fake.files.appendFails = [](std::string_view) { return true; };
    fake.console.keys = {"y"};
    RunOptions options;
    options.log = RunOptions::Log::Named;
    options.logFile = "/logs/run.log";
    EXPECT_EQ(runScan(fake.platform(), options), 0);
    EXPECT_EQ(fake.console.errors, "direvive: /logs/run.log: 1 record not written (No space left on device)\r\n");
  }
  for (const std::string& file : {std::string("/nowhere/run.log"), std::string("/logs/link.log\n")}) {
    FakePlatform fake;
    fake.files.addFile("/w/a.jpg", exeImage());
    fake.files.addFile("/logs/real.log", "");
    fake.files.addLink("/logs/link.log\n", "/logs/real.log");
    RunOptions options;
    options.log = RunOptions::Log::Named;
    options.logFile = file;
    options.exitCode = file.ends_with('\n');
    EXPECT_EQ(runScan(fake.platform(), options), 2) << file;
    EXPECT_EQ(fake.console.output, "") << "before the title";
    EXPECT_EQ(fake.console.polls, 0);
    EXPECT_EQ(fake.console.errors, file.ends_with('\n') ? "direvive: /logs/link.log\\x0A: a symbolic link\r\n"
                                                        : "direvive: /nowhere/run.log: No such file or directory\r\n");
    EXPECT_FALSE(fake.files.exists("/w/Direvive.log"));
  }
}

// Said once, at the end, before the log's line; the run goes on. Only
// --exit-code makes it the status.
TEST(DriverOptions, AWriteErrorOnStandardOutputIsSaidOnce) {
  for (const bool logKept : {true, false}) {
    for (const bool exitCode : {false, true}) {
      FakePlatform fake;
      fake.files.addFile("/w/a.jpg", exeImage());
      fake.files.addFile("/w/locked/b.jpg", exeImage());
      fake.files.failEnumeration("/w/locked");
      if (!logKept) fake.files.refuseLog = {LogTrouble::Reason::OtherHardLinks, {}};
      fake.console.keys = {"y"};
      fake.console.outputTroubleAnswer = "Broken pipe";
      RunOptions options;
      options.exitCode = exitCode;
      EXPECT_EQ(runScan(fake.platform(), options), exitCode ? 2 : 0);
      EXPECT_TRUE(fake.console.errors.starts_with(
          logKept ? "direvive: standard output: Broken pipe; finds are still logged\r\ndirevive: 1 directory could "
                  : "direvive: standard output: Broken pipe; finds are not logged\r\ndirevive: Direvive.log not kept"))
          << fake.console.errors;
      EXPECT_EQ(fake.clock.delays.size(), 1u);
    }
  }
}

TEST(DriverOptions, OutOfMemoryIsTwoWithExitCode) {
  FakePlatform fake;
  fake.files.addFile("/w/a.jpg", exeImage());
  fake.files.beforeSize = [](std::string_view) { throw std::bad_alloc(); };
  fake.console.keys = {"y"};
  RunOptions options;
  options.exitCode = true;
  EXPECT_EQ(runScan(fake.platform(), options), 2);
  EXPECT_EQ(fake.console.errors, "direvive: out of memory\r\n");
}

}  // namespace
}  // namespace direvive
