// The skeleton both systems' file systems share, over a recording system
// and a scripted listing: every directory handle a listing took goes back
// to the held directories, kept or closed, however the listing ends.
#include "platform/file_system_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace direvive {
namespace {

// Every reopen by name fails as NotTheDirectoryListed, so a place is reachable only through a
// handle already held; each close is logged in order, duplicates included, so the tests can count
// how often a handle went back.
struct RecordingOpener final : HeldDirectories::Opener {
  HeldDirectories::Handle openStep(HeldDirectories::Handle, const Place&, Trouble& trouble) override {
    trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
    return HeldDirectories::kNoHandle;
  }
  void close(HeldDirectories::Handle handle) override { closed.push_back(handle); }
  bool exhausted(const Trouble&) override { return false; }

  // True if the handle was closed at least once; the tests use std::count on closed when the
  // number of closes matters.
  bool wasClosed(HeldDirectories::Handle handle) const {
    return std::find(closed.begin(), closed.end(), handle) != closed.end();
  }

  std::vector<HeldDirectories::Handle> closed;
};

// The opener is declared before the held directories, so it is built before they take it and
// destroyed after them.
struct TestRun {
  explicit TestRun(std::size_t capacity) : held(system, capacity) {}
  RecordingOpener system;
  HeldDirectories held;
};

// The handle tells the listing how it goes.
constexpr HeldDirectories::Handle kFailsToStart = 13;
// The handle doubles as the script: start fails for kFailsToStart, returns no entries for kEmpty,
// and brokeOff is true only for kBreaksOff; any other handle lists entries and ends normally.
constexpr HeldDirectories::Handle kEmpty = 20;
constexpr HeldDirectories::Handle kBreaksOff = 21;

// Plays the per-slot listing: start keeps the handle it is given, and release hands it back
// exactly once, since it leaves kNoHandle behind for a second call.
struct ScriptedListing {
  HeldDirectories::Handle handle = HeldDirectories::kNoHandle;

  // Returns -1, 0 or 1, which the cases expect to come out as Listing::Failed, NoEntries and
  // Entries; on failure the trouble carries code 5, which the second test checks.
  int start(HeldDirectories::Handle directory, Trouble& trouble) {
    handle = directory;
    if (directory == kFailsToStart) {
      trouble = {Trouble::Kind::System, 5};
      return -1;
    }
    return directory == kEmpty ? 0 : 1;
  }
  // A listing that broke off makes finishEnumeration report it as incomplete, whether or not its
  // directory is kept.
  bool brokeOff() const { return handle == kBreaksOff; }
  HeldDirectories::Handle release() { return std::exchange(handle, HeldDirectories::kNoHandle); }
};

// Lists the directory whose handle the name gives; logs are opened in name
// only, saying where.
class SkeletonFiles final : public FileSystemBase<TestRun, ScriptedListing> {
 public:
  explicit SkeletonFiles(std::shared_ptr<TestRun> run) : FileSystemBase(std::move(run)) {}

  // Exposes the held directories so a test can pin a kept place and see which handle it maps to.
  HeldDirectories& held() { return held_; }

  Start openStart() override { return {}; }
  // The name is the handle to list: "30" lists handle 30, and the parent place is not consulted. A
  // slot is reserved before listInSlot, as the base expects.
  EnumerationStart beginEnumeration(const PlaceRef&, std::string_view name, EntryKind) override {
    EnumerationStart start;
    held_.reserve();
    listInSlot(std::stoi(std::string(name)), start);
    return start;
  }
  bool nextEntry(Enumeration, Entry&) override { return false; }
  FileStatus fileStatus(const PlaceRef&, std::string_view) override { return {}; }
  FileOpening openForReading(const PlaceRef&, std::string_view, const FileStatus&, LeaseWait) override { return {}; }
  std::size_t readStart(FileHandle, unsigned char*, std::size_t, std::int32_t&, CacheUse) override { return 0; }
  void close(FileHandle) override {}
  std::string describe(std::int32_t) override { return {}; }
  LogTrouble appendLog(FileHandle, std::string_view) override { return {}; }
  void closeLog(FileHandle) override {}

 private:
  // Every log opening gives no file and puts the route it took into systemText, so a test sees
  // which of the three paths openLog chose.
  LogOpening openNamedLog(std::string_view path) override { return opened("named " + std::string(path)); }
  LogOpening openLogIn(HeldDirectories::Handle directory, std::string_view name) override {
    return opened("in " + std::to_string(directory) + " " + std::string(name));
  }
  LogOpening startNotHeld(const Trouble&) override { return opened("start not held"); }
  static LogOpening opened(std::string where) { return {{}, {LogTrouble::Reason::System, std::move(where)}}; }
};

// With no parent, a top place; otherwise a directory below the parent. Identities are left
// unknown, since the opener never compares them.
PlaceRef placeNamed(const std::string& name, PlaceRef parent = nullptr) {
  if (parent == nullptr) return std::make_shared<Place>(Place::Top{}, nullptr, name, Identity{});
  return std::make_shared<Place>(std::move(parent), name, EntryKind::Directory, Identity{});
}

TEST(FileSystemBase, EveryListedDirectoryIsKeptOrClosedHoweverItsListingEnds) {
  struct Case {
    HeldDirectories::Handle handle;
    bool keep;
    Listing outcome;
    bool complete;
    bool closedAtOnce;
  };
  const Case cases[] = {
      {30, true, Listing::Entries, true, false},       {31, false, Listing::Entries, true, true},
      {kEmpty, true, Listing::NoEntries, true, false}, {kBreaksOff, true, Listing::Entries, false, false},
      {kBreaksOff, false, Listing::Entries, false, true},
  };
  // Each case starts a fresh run with room for 8, so closes from earlier cases cannot be counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.handle) + (c.keep ? " kept" : " not kept"));
    auto run = std::make_shared<TestRun>(8);
    SkeletonFiles files(run);
    const PlaceRef start = placeNamed("/");
    const EnumerationStart listed = files.beginEnumeration(start, std::to_string(c.handle), EntryKind::Directory);
    ASSERT_EQ(listed.outcome, c.outcome);
    const PlaceRef place = placeNamed("d", start);
    // Case 31 not kept: finishing returns complete and closes 31 at once. A second finish returns
    // true and still leaves exactly one close.
    EXPECT_EQ(files.finishEnumeration(listed.enumeration, c.keep ? place : nullptr), c.complete);
    EXPECT_EQ(run->system.wasClosed(c.handle), c.closedAtOnce);
    // Finishing twice gives nothing back twice.
    EXPECT_TRUE(files.finishEnumeration(listed.enumeration, nullptr));
    EXPECT_EQ(std::count(run->system.closed.begin(), run->system.closed.end(), c.handle), c.closedAtOnce ? 1 : 0);
    if (c.keep) {
      Trouble trouble;
      // A kept directory is pinned by its place and answers with the very handle it was listed
      // from, not a reopened one.
      EXPECT_EQ(files.held().pin(place, trouble), c.handle) << "held as the place";
      files.held().unpin(*place);
    }
  }
}

TEST(FileSystemBase, ListingsUnderWayOrFailedGiveTheirDirectoriesBack) {
  // Room for 3 held directories, which the last part fills exactly.
  auto run = std::make_shared<TestRun>(3);
  const PlaceRef start = placeNamed("/");
  {
    SkeletonFiles files(run);
    const EnumerationStart failed = files.beginEnumeration(start, std::to_string(kFailsToStart), EntryKind::Directory);
    EXPECT_EQ(failed.outcome, Listing::Failed);
    EXPECT_EQ(failed.trouble.code, 5);
    EXPECT_TRUE(run->system.wasClosed(kFailsToStart));
    // Two at once, each in a slot of its own.
    const EnumerationStart first = files.beginEnumeration(start, "40", EntryKind::Directory);
    const EnumerationStart second = files.beginEnumeration(start, "41", EntryKind::Directory);
    ASSERT_EQ(second.outcome, Listing::Entries);
    EXPECT_NE(first.enumeration.id, second.enumeration.id);
    files.finishEnumeration(first.enumeration, nullptr);
    // The slot set free is taken again.
    EXPECT_EQ(files.beginEnumeration(start, "42", EntryKind::Directory).enumeration.id, first.enumeration.id);
  }
  EXPECT_TRUE(run->system.wasClosed(41));
  EXPECT_TRUE(run->system.wasClosed(42));
  // Nothing of them counts against the budget any more: a directory kept
  // and two listings fill it without the kept one let go.
  SkeletonFiles files(run);
  const PlaceRef kept = placeNamed("kept", start);
  // Directory 60 kept plus listings 50 and 51 make 3. Had the destroyed file system's listings
  // still counted, room would have been made by letting 60 go.
  files.finishEnumeration(files.beginEnumeration(start, "60", EntryKind::Directory).enumeration, kept);
  files.beginEnumeration(start, "50", EntryKind::Directory);
  files.beginEnumeration(start, "51", EntryKind::Directory);
  EXPECT_FALSE(run->system.wasClosed(60));
}

TEST(FileSystemBase, TheLogOpensInTheHeldStartOrWhereTheUserNamedIt) {
  auto run = std::make_shared<TestRun>(4);
  SkeletonFiles files(run);
  const PlaceRef start = placeNamed("/");
  // The start held as handle 7 sends openLog to openLogIn with 7; a null place sends it to
  // openNamedLog.
  run->held.holdToTheEnd(start, 7);
  EXPECT_EQ(files.openLog(start, "x.log").trouble.systemText, "in 7 x.log");
  EXPECT_EQ(files.openLog(nullptr, "a/x.log").trouble.systemText, "named a/x.log");
  // A place that can no longer be reached.
  EXPECT_EQ(files.openLog(placeNamed("gone", start), "x.log").trouble.systemText, "start not held");
}

}  // namespace
}  // namespace direvive
