#include "app/scan_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "tests/fakes/fake_platform.h"
#include "tests/fakes/pe_image.h"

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

TEST(CandidateFilter, SizeWindowAndExtensions) {
  const struct {
    std::int64_t size;
    const char* path;
    bool candidate;
  } cases[] = {
      {20012, "/w/a.jpg", false},      {20013, "/w/a.jpg", true},       {16777215, "/w/a.jpg", true},
      {16777216, "/w/a.jpg", false},   {0, "/w/a.jpg", false},          {-1, "/w/a.jpg", false},
      {-2, "/w/a.jpg", false},         {30000, "/w/SETUP.EXE", false},  {30000, "/w/lib.Dll", false},
      {30000, "/w/x.SYS", false},      {30000, "/w/y.CPL", false},      {30000, "/w/setup.exe.bak", true},
      {30000, "/w/a.scr", true},       {30000, "/w/a.com", true},       {30000, "/w/a.ocx", true},
      {30000, "/w/a.ex", true},        {30000, "/w/noextension", true}, {30000, "exe", true},
      {30000, ".exe", false},          {30000, "/w/\xc9.EXE", false},   {30000, "/w/a.\xc5xe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isCandidate(c.size, c.path), c.candidate) << c.size << " " << c.path;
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
            "direvive: 2 directories could not be listed and 1 files could not be read; "
            "finds among them are not reported\r\n");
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

}  // namespace
}  // namespace direvive
