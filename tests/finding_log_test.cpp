#include "detect/finding_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_file_system.h"

namespace direvive {
namespace {

using testing::FakeFileSystem;

constexpr const char* kLog = "/w/Direvive.log";

// A record of exactly `length` bytes: "EXE: " + path + CR LF.
std::string pathForRecordOf(std::size_t length, char fill) { return std::string(length - 7, fill); }

// The suite takes the unit's name, so the unit is spelled
// direvive::FindingLog here.
class FindingLog : public ::testing::Test {
 protected:
  FindingLog() { files.addDirectory("/w"); }
  void log(FindingKind kind, std::string_view path) {
    EXPECT_TRUE(findingLog.logFinding(kind, path));
    findingLog.findingShown();
  }

  FakeFileSystem files;
  // Short, for the test of a line that never gets out; a test where another
  // thread shows the line uses a log of its own with kNoEnd.
  direvive::FindingLog findingLog{files, std::chrono::milliseconds(20)};
  // Waits that no loaded machine outlasts: the clean-up always sees the
  // line being shown, whenever the thread showing it gets to run.
  static constexpr std::chrono::milliseconds kNoEnd = std::chrono::hours(24);
};

TEST_F(FindingLog, AppendsRecordsAfterEarlierContent) {
  files.addFile(kLog, "EXE: old line without end");
  findingLog.openFindingLog(files.openStart());
  log(FindingKind::Exe, "/w/a b.jpg");
  log(FindingKind::Dll, "/w/\xe9t\xe9.png");
  findingLog.closeFindingLog();
  EXPECT_EQ(files.content(kLog), "EXE: old line without endEXE: /w/a b.jpg\r\nDLL: /w/\xe9t\xe9.png\r\n");
}

TEST_F(FindingLog, FirstRunCreatesAnEmptyLog) {
  findingLog.openFindingLog(files.openStart());
  ASSERT_TRUE(files.exists(kLog));
  findingLog.closeFindingLog();
  findingLog.closeFindingLog();
  EXPECT_EQ(files.content(kLog), "");
  EXPECT_TRUE(files.appends.empty());
}

TEST_F(FindingLog, GathersWholeRecordsUntilTheNextDoesNotFit) {
  findingLog.openFindingLog(files.openStart());
  for (int i = 0; i < 38; ++i) log(FindingKind::Exe, pathForRecordOf(100, 'a'));
  log(FindingKind::Exe, pathForRecordOf(196, 'b'));  // 3996 bytes wait
  EXPECT_TRUE(files.appends.empty());
  // 100 bytes do not fit in the 100 left: the buffer never fills up.
  log(FindingKind::Exe, pathForRecordOf(100, 'c'));
  ASSERT_EQ(files.appends.size(), 1u);
  EXPECT_EQ(files.appends[0].size(), 3996u);
  log(FindingKind::Exe, pathForRecordOf(3995, 'd'));  // 4095 bytes wait
  EXPECT_EQ(files.appends.size(), 1u);
  findingLog.closeFindingLog();
  ASSERT_EQ(files.appends.size(), 2u);
  EXPECT_EQ(files.appends[1].size(), 4095u);
  EXPECT_EQ(files.content(kLog).size(), 3996u + 4095u);
}

TEST_F(FindingLog, RecordLongerThanTheBufferGoesStraightToTheFile) {
  findingLog.openFindingLog(files.openStart());
  log(FindingKind::Exe, "/w/first");
  const std::string longPath = "/w/" + std::string(5000, 'x');
  log(FindingKind::Dll, longPath);
  ASSERT_EQ(files.appends.size(), 2u);
  EXPECT_EQ(files.appends[0], "EXE: /w/first\r\n");
  EXPECT_EQ(files.appends[1], "DLL: " + longPath + "\r\n");
  findingLog.closeFindingLog();
  EXPECT_EQ(files.appends.size(), 2u);
}

TEST_F(FindingLog, FailedWriteDropsItsRecordsAndTheRunGoesOn) {
  findingLog.openFindingLog(files.openStart());
  int appendsSoFar = 0;
  files.appendFails = [&](std::string_view) { return ++appendsSoFar == 1; };
  for (int i = 0; i < 41; ++i) log(FindingKind::Exe, pathForRecordOf(100, static_cast<char>('A' + i % 26)));
  findingLog.closeFindingLog();
  ASSERT_EQ(files.appends.size(), 2u);
  // The first 40 records were in the failed write; the 41st survives whole.
  EXPECT_EQ(files.content(kLog), "EXE: " + pathForRecordOf(100, 'O') + "\r\n");
}

TEST_F(FindingLog, WithoutALogNothingIsWrittenOrCreated) {
  files.refuseLog = {LogTrouble::Reason::System, "Permission denied"};
  findingLog.openFindingLog(files.openStart());
  EXPECT_FALSE(findingLog.isOpen());
  log(FindingKind::Exe, "/w/a.jpg");
  findingLog.closeFindingLog();
  EXPECT_FALSE(files.exists(kLog));
  EXPECT_TRUE(files.appends.empty());
}

TEST_F(FindingLog, ALogThatIsNotARegularFileIsRefused) {
  files.addDirectory(kLog);
  findingLog.openFindingLog(files.openStart());
  EXPECT_FALSE(findingLog.isOpen());
}

// The control-event clean-up closes the log from another thread while the
// scan logs: every record is whole, in order, and none follows the close.
TEST_F(FindingLog, EndFromAnotherThreadNeverTearsOrReordersRecords) {
  direvive::FindingLog patient(files, kNoEnd);
  patient.openFindingLog(files.openStart());
  constexpr int kRecords = 20000;
  constexpr int kBeforeTheEnd = 1000;
  std::vector<std::string> paths;
  for (int i = 0; i < kRecords; ++i) paths.push_back("/w/file" + std::to_string(i) + ".jpg");
  std::atomic<int> reported = 0;
  std::thread scan([&] {
    for (const std::string& path : paths) {
      if (!patient.logFinding(FindingKind::Exe, path)) break;
      reported.fetch_add(1);
      patient.findingShown();
    }
  });
  // The end comes midway, after the scan has logged a while.
  while (reported.load() < kBeforeTheEnd) std::this_thread::yield();
  patient.endRun();
  scan.join();

  ASSERT_GE(reported.load(), kBeforeTheEnd);
  std::string expected;
  for (int i = 0; i < reported.load(); ++i) expected += "EXE: " + paths[static_cast<std::size_t>(i)] + "\r\n";
  EXPECT_EQ(files.content(kLog), expected);
  EXPECT_FALSE(patient.isOpen());
}

TEST_F(FindingLog, EndWaitsForALineBeingShownAndKeepsItsRecord) {
  direvive::FindingLog patient(files, kNoEnd);
  patient.openFindingLog(files.openStart());
  EXPECT_TRUE(patient.logFinding(FindingKind::Exe, "/w/first"));
  patient.findingShown();
  ASSERT_TRUE(patient.logFinding(FindingKind::Dll, "/w/second"));
  std::thread cleanUp([&] { patient.endRun(); });
  // The line gets out before or while the clean-up waits.
  patient.findingShown();
  cleanUp.join();
  EXPECT_EQ(files.content(kLog), "EXE: /w/first\r\nDLL: /w/second\r\n");
  EXPECT_FALSE(patient.logFinding(FindingKind::Exe, "/w/after")) << "nothing is reported after the end";
}

TEST_F(FindingLog, EndLeavesOutTheRecordOfALineThatNeverGotOut) {
  findingLog.openFindingLog(files.openStart());
  log(FindingKind::Exe, "/w/first");
  ASSERT_TRUE(findingLog.logFinding(FindingKind::Exe, "/w/stuck"));
  findingLog.endRun();  // nobody confirms: the output is stuck
  findingLog.findingShown();
  EXPECT_EQ(files.content(kLog), "EXE: /w/first\r\n");
}

}  // namespace
}  // namespace direvive
