// The walk over the fake file system and the table it fills. In this file,
// in order:
//   - helpers: a start, the table as paths, the walk with listers;
//   - order, the dot directories, listings that fail at once or midway;
//   - links: back up, of no known identity, across, above the start, fanning
//     out, the link-free path; made-up file systems and repeated identities;
//   - progress, the parallel walk against the plain recursive model;
//   - a chain deeper than the call stack, names across arena blocks;
//   - the user's rules (-x, --exclude) and name patterns.
#include "table/file_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_file_system.h"
#include "tests/walk_model.h"

namespace direvive {
namespace {

using testing::FakeFileSystem;
using testing::native;
using testing::SharedFake;

// The walk started in `root`.
Start startIn(FakeFileSystem& files, std::string_view root) {
  files.currentDirectoryPath = std::string(root);
  return files.openStart();
}

std::vector<std::string> tableOf(FakeFileSystem& files, std::string_view root) {
  FileTable table;
  buildFileTable(files, startIn(files, root), table);
  std::vector<std::string> paths;
  for (FileTable::Reader reader = table.reader(); reader.next();) paths.emplace_back(reader.path());
  EXPECT_EQ(paths.size(), table.size());
  return paths;
}

// With listers, the walk's own calls go through the same lock as theirs.
std::vector<std::string> tableWith(FakeFileSystem& files, std::string_view root, const WalkOptions& options,
                                   std::int64_t* unlisted = nullptr) {
  FileTable table;
  SharedFake shared(files);
  WalkOptions locked = options;
  if (options.listers > 0) locked.makeFiles = shared.factory();
  const Start start = startIn(files, root);
  const std::int64_t notListed = buildFileTable(shared.files(), start, table, locked).count;
  if (unlisted != nullptr) *unlisted = notListed;
  std::vector<std::string> paths;
  for (FileTable::Reader reader = table.reader(); reader.next();) paths.emplace_back(reader.path());
  return paths;
}

std::vector<std::string> natives(std::vector<std::string> slashPaths) {
  for (std::string& path : slashPaths) path = native(path);
  return slashPaths;
}

TEST(FileTable, ListsOwnFilesBeforeSubdirectoriesInEnumerationOrder) {
  FakeFileSystem files;
  files.addFile("/w/a.txt");
  files.addDirectory("/w/s1");
  files.addFile("/w/b.bin");
  files.addDirectory("/w/s2");
  files.addDirectory("/w/s1/deep");
  files.addFile("/w/s1/memo.doc");
  files.addFile("/w/s1/deep/d.dat");
  files.addFile("/w/s2/e.jpg");

  EXPECT_EQ(tableOf(files, "/w/"),
            natives({"/w/a.txt", "/w/b.bin", "/w/s1/memo.doc", "/w/s1/deep/d.dat", "/w/s2/e.jpg"}));
  EXPECT_EQ(files.maxOpenEnumerations, 1);
  EXPECT_EQ(files.openEnumerations, 0);
}

TEST(FileTable, RootWithoutSeparatorGivesTheSameTable) {
  FakeFileSystem files;
  files.addFile("/w/a");
  files.addFile("/w/sub/b");
  EXPECT_EQ(tableOf(files, "/w"), tableOf(files, "/w/"));
  EXPECT_EQ(tableOf(files, ""), natives({"/w/a", "/w/sub/b"}));
}

TEST(FileTable, SkipsOnlyTheExactDotDirectories) {
  FakeFileSystem files;
  files.addFile("/w/...x");
  files.addFile("/w/..../f1");
  files.addFile("/w/.hidden/f2");
  files.addFile("/w/.../f3");
  files.addFile("/w/no dot, \"quoted\"");
  EXPECT_EQ(tableOf(files, "/w/"),
            natives({"/w/...x", "/w/no dot, \"quoted\"", "/w/..../f1", "/w/.hidden/f2", "/w/.../f3"}));
}

TEST(FileTable, UnreadableDirectoriesContributeNothingAndTheWalkGoesOn) {
  FakeFileSystem files;
  files.addFile("/w/a/1");
  files.addFile("/w/locked/2");
  files.addFile("/w/locked/below/3");
  files.addFile("/w/empty/4");
  files.addFile("/w/z/5");
  files.failEnumeration("/w/locked");
  files.listNoEntries("/w/empty");
  EXPECT_EQ(tableOf(files, "/w/"), natives({"/w/a/1", "/w/z/5"}));
  EXPECT_EQ(files.openEnumerations, 0);
}

TEST(FileTable, EnumerationFailingMidwayKeepsWhatItFound) {
  FakeFileSystem files;
  files.addFile("/w/first");
  files.addDirectory("/w/sub");
  files.addFile("/w/lost");
  files.addDirectory("/w/lostdir");
  files.addFile("/w/sub/inner");
  files.addFile("/w/lostdir/never");
  files.failEnumerationAfter("/w", 4);  // ".", "..", first, sub
  EXPECT_EQ(tableOf(files, "/w/"), natives({"/w/first", "/w/sub/inner"}));
}

TEST(FileTable, EmptyTreeGivesEmptyTable) {
  FakeFileSystem files;
  files.addDirectory("/w/a/b/c");
  EXPECT_TRUE(tableOf(files, "/w/").empty());
  FakeFileSystem nothing;
  EXPECT_TRUE(tableOf(nothing, "/missing/").empty());
}

TEST(FileTable, LinksLeadingBackUpAreNotWalkedAgain) {
  FakeFileSystem files;
  files.addFile("/w/top");
  files.addFile("/w/a/f");
  files.addLink("/w/a/toRoot", "/w");
  files.addLink("/w/a/toSelf", "/w/a");
  files.addFile("/w/a/b/g");
  files.addLink("/w/a/b/toParent", "/w/a");
  files.addLink("/w/a/b/self", "/w/a/b/self");  // a link to itself leads nowhere
  EXPECT_EQ(tableOf(files, "/w/"), natives({"/w/top", "/w/a/f", "/w/a/b/g", "/w/a/b/self"}));
}

// A directory whose identity the system cannot tell is not known to be on
// the way down: a link back to it is followed, but only kMostUnknownLinksDown
// times in a row, so the walk ends.
TEST(FileTable, LoopsThroughDirectoriesOfNoKnownIdentityEnd) {
  FakeFileSystem files;
  files.addFile("/w/a/f");
  files.addLink("/w/a/loop", "/w/a");
  files.hideIdentity("/w/a");
  static_assert(kMostUnknownLinksDown == 4);
  EXPECT_EQ(tableOf(files, "/w/"), natives({"/w/a/f", "/w/a/loop/f", "/w/a/loop/loop/f", "/w/a/loop/loop/loop/f",
                                            "/w/a/loop/loop/loop/loop/f"}));
}

TEST(FileTable, LinksIntoOtherBranchesListThoseFilesAgain) {
  FakeFileSystem files;
  files.addFile("/w/x/one");
  files.addLink("/w/y/toX", "/w/x");
  files.addLink("/w/x/toY", "/w/y");  // x and y lead to each other
  files.addLink("/w/y/fileLink", "/w/x/one");
  EXPECT_EQ(tableOf(files, "/w/"), natives({"/w/x/one", "/w/x/toY/fileLink", "/w/y/fileLink", "/w/y/toX/one"}));
}

TEST(FileTable, LinksToDirectoriesAboveTheStartAreNotWalked) {
  FakeFileSystem files;
  files.addFile("/top-secret");
  files.addFile("/home/other/private");
  files.addFile("/home/u/w/mine");
  files.addLink("/home/u/w/root", "/");
  files.addLink("/home/u/w/grandparent", "/home");
  files.addLink("/home/u/w/sub/parent", "/home/u");
  files.addLink("/home/u/w/sibling", "/home/other");  // not above: walked
  std::int64_t unlisted = -1;
  EXPECT_EQ(tableWith(files, "/home/u/w/", {}, &unlisted), natives({"/home/u/w/mine", "/home/u/w/sibling/private"}));
  EXPECT_EQ(unlisted, 0) << "a link left out by rule is no failure";
}

// Nine levels, each directory holding ten links to the next: 10^8 paths to
// the bottom, but each level is entered four times at most through links,
// and once by its own path. Every file is still in the table, under the
// first paths that reach it.
TEST(FileTable, LinksFanningOutEnterEachDirectoryAtMostFiveTimes) {
  FakeFileSystem files;
  constexpr int kLevels = 9;
  std::vector<std::string> real;
  for (int level = 0; level < kLevels; ++level) {
    const std::string directory = "/w/level" + std::to_string(level);
    files.addFile(directory + "/file" + std::to_string(level) + ".jpg");
    real.push_back(native("/file" + std::to_string(level) + ".jpg"));
    if (level + 1 < kLevels) {
      for (int link = 0; link < 10; ++link) {
        files.addLink(directory + "/link" + std::to_string(link), "/w/level" + std::to_string(level + 1));
      }
    }
  }
  for (unsigned listers : {0u, 4u}) {
    const std::vector<std::string> table = tableWith(files, "/w/", {nullptr, listers, {}, {}});
    EXPECT_LE(table.size(), (kMostEntriesThroughLinks + 1) * real.size()) << listers;
    for (const std::string& name : real) {
      EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const std::string& path) {
        return path.ends_with(name);
      })) << name;
    }
  }
}

TEST(FileTable, ADirectoryReachedByTwoLinksIsListedThreeTimes) {
  FakeFileSystem files;
  files.addFile("/w/a/real/f");
  files.addLink("/w/b/one", "/w/a/real");
  files.addLink("/w/c/two", "/w/a/real");
  EXPECT_EQ(tableOf(files, "/w/"), natives({"/w/a/real/f", "/w/b/one/f", "/w/c/two/f"}));
}

// The bound counts entries through links: the directory's own, link-free
// path is walked whatever came first, so the log can name where a find
// really lies. A fifth link, or a path below a link, is left out.
TEST(FileTable, TheLinkFreePathIsEnteredHoweverManyLinksCameFirst) {
  FakeFileSystem files;
  for (const char* link : {"/w/a/one", "/w/a/two", "/w/a/three", "/w/a/four", "/w/a/five"}) {
    files.addLink(link, "/w/z/real");
  }
  files.addFile("/w/z/real/f");
  files.addLink("/w/y/viaLink", "/w/z");
  std::int64_t unlisted = -1;
  EXPECT_EQ(tableWith(files, "/w/", {}, &unlisted),
            natives({"/w/a/one/f", "/w/a/two/f", "/w/a/three/f", "/w/a/four/f", "/w/z/real/f"}));
  EXPECT_EQ(unlisted, 0) << "left out by rule, not for a failure";
}

// What the kernel makes up (a link to /proc, a proc mounted inside the
// tree) is left out below the start, and not counted; the start itself is
// always walked, its directories too, but none of its links, at any depth.
TEST(FileTable, MadeUpFileSystemsAreNotEnteredBelowTheStart) {
  FakeFileSystem files;
  files.addFile("/proc/1/fdinfo/3");
  files.addLink("/proc/1/cwd", "/elsewhere");
  files.addLink("/proc/1/task/1/cwd", "/elsewhere");
  files.addLink("/proc/self", "/proc/1");
  files.addFile("/elsewhere/secret.jpg");
  files.markSynthesized("/proc");
  files.addFile("/w/mine.jpg");
  files.addLink("/w/toProc", "/proc");
  files.addFile("/w/mounted/self/x.jpg");
  files.markSynthesized("/w/mounted");
  std::int64_t unlisted = -1;
  EXPECT_EQ(tableWith(files, "/w/", {}, &unlisted), natives({"/w/mine.jpg"}));
  EXPECT_EQ(unlisted, 0);
  for (const char* start : {"/proc/", "/proc/1/"}) {
    for (unsigned listers : {0u, 4u}) {
      unlisted = -1;
      EXPECT_EQ(tableWith(files, start, {nullptr, listers, {}, {}}, &unlisted), natives({"/proc/1/fdinfo/3"}))
          << start << listers;
      EXPECT_EQ(unlisted, 0) << start << listers;
    }
  }
}

// One directory met again without a link (a second bind mount of it, a
// file system repeating identities) may hold other files than the first:
// it is named as not listed. Met again below itself (a bind mount of an
// ancestor) its content is walked where it is: left out, not counted.
TEST(FileTable, ADirectoryRepeatedWithoutALinkIsNamedUnlessItIsAnAncestor) {
  FakeFileSystem files;
  files.addFile("/w/a/shared/f");
  files.addHardLink("/w/a/shared/up", "/w/a");
  files.addFile("/w/b/g");
  files.addHardLink("/w/b/again", "/w/a/shared");
  for (unsigned listers : {0u, 4u}) {
    FileTable table;
    SharedFake shared(files);
    WalkOptions options{nullptr, listers, {}, {}};
    if (listers > 0) options.makeFiles = shared.factory();
    const NotLookedAtList unlisted = buildFileTable(shared.files(), startIn(files, "/w"), table, options);
    std::vector<std::string> paths;
    for (FileTable::Reader reader = table.reader(); reader.next();) paths.emplace_back(reader.path());
    EXPECT_EQ(paths, natives({"/w/a/shared/f", "/w/b/g"})) << listers;
    EXPECT_EQ(unlisted.count, 1) << listers;
    ASSERT_EQ(unlisted.first.size(), 1u) << listers;
    EXPECT_EQ(unlisted.first[0].path, native("/w/b/again")) << listers;
    EXPECT_EQ(unlisted.first[0].trouble.kind, Trouble::Kind::SameIdentityAsAnother) << listers;
  }
}

TEST(FileTable, ProgressIsReportedOnTheWalkingThreadAsTheTableGrows) {
  FakeFileSystem files;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 500; ++f) files.addFile("/w/d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  std::vector<std::size_t> counts;
  const std::thread::id walker = std::this_thread::get_id();
  WalkOptions options{nullptr,
                      3,
                      [&](std::size_t count) {
                        EXPECT_EQ(std::this_thread::get_id(), walker);
                        counts.push_back(count);
                      },
                      {}};
  EXPECT_EQ(tableWith(files, "/w/", options).size(), 15000u);
  ASSERT_EQ(counts.size(), 15000 / kProgressEvery);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_GE(counts[i], (i + 1) * kProgressEvery);
    EXPECT_LT(counts[i], (i + 1) * kProgressEvery + 500);
  }
}

// Links up, across and fanning out, failures at the start and midway,
// empty and deep directories: the parallel walk gives the serial table and
// count, and both are the plain recursive model's.
TEST(FileTable, ParallelWalkGivesTheModelsTable) {
  FakeFileSystem files;
  files.addFile("/w/x/one");
  files.addLink("/w/y/toX", "/w/x");
  files.addLink("/w/x/toY", "/w/y");
  files.addLink("/w/x/up", "/w");
  files.addLink("/w/x/root", "/");
  files.addLink("/w/y/outside", "/elsewhere");
  files.addFile("/elsewhere/e");
  files.addDirectory("/w/empty");
  files.listNoEntries("/w/empty");
  files.addFile("/w/broken/never");
  files.failEnumeration("/w/broken");
  for (int i = 0; i < 6; ++i) files.addFile("/w/midway/m" + std::to_string(i));
  files.addDirectory("/w/midway/sub");
  files.failEnumerationAfter("/w/midway", 5);
  std::string deep = "/w/deep";
  for (int level = 0; level < 60; ++level) {
    deep += "/l" + std::to_string(level);
    files.addFile(deep + "/f");
    for (int sibling = 0; sibling < level % 4; ++sibling) files.addFile(deep + "/s" + std::to_string(sibling) + "/g");
    if (level % 7 == 2) files.addLink(deep + "/back", "/w/deep");
    if (level % 9 == 4) {
      for (int link = 0; link < 5; ++link) files.addLink(deep + "/fan" + std::to_string(link), "/w/x");
    }
  }
  files.currentDirectoryPath = "/w";
  testing::WalkModel model(files);
  const testing::ModelWalk expected = model.run();
  ASSERT_GT(expected.paths.size(), 100u);
  std::int64_t serialUnlisted = -1;
  EXPECT_EQ(tableWith(files, "/w/", {}, &serialUnlisted), expected.paths);
  EXPECT_EQ(serialUnlisted, expected.unlisted);
  for (unsigned listers : {1u, 4u, 8u}) {
    for (int round = 0; round < 5; ++round) {
      std::int64_t unlisted = -1;
      EXPECT_EQ(tableWith(files, "/w/", {nullptr, listers, {}, {}}, &unlisted), expected.paths)
          << listers << " listers";
      EXPECT_EQ(unlisted, expected.unlisted) << listers << " listers";
    }
  }
  EXPECT_EQ(files.openEnumerations, 0);
}

// A directory chain far deeper than any call stack could recurse.
class EndlessChain final : public FileSystem {
 public:
  explicit EndlessChain(int depth) : depth_(depth) {}
  int levels = 0;

  Start openStart() override {
    auto place = std::make_shared<const Place>(Place::Top{}, nullptr, std::string(1, kPathSeparator), Identity{1, 0, true});
    return {place, place->name, {}};
  }
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind) override {
    level_ = name.empty() ? 0 : static_cast<int>(parent->depth) + 1;
    ++levels;
    position_ = 0;
    return {Listing::Entries, Enumeration{0}, Identity{1, static_cast<std::uint64_t>(level_), true}, false, false, {}};
  }
  bool nextEntry(Enumeration, Entry& entry) override {
    if (++position_ != 1) return false;
    entry = level_ == depth_ ? Entry{"bottom.jpg", EntryKind::File} : Entry{"d", EntryKind::Directory};
    return true;
  }
  bool finishEnumeration(Enumeration, const PlaceRef&) override { return true; }
  FileStatus fileStatus(const PlaceRef&, std::string_view) override { return {}; }
  FileOpening openForReading(const PlaceRef&, std::string_view, const FileStatus&, LeaseWait) override { return {}; }
  std::size_t readStart(FileHandle, unsigned char*, std::size_t, std::int32_t&, CacheUse) override { return 0; }
  void close(FileHandle) override {}
  std::string describe(std::int32_t) override { return {}; }
  LogOpening openLog(const PlaceRef&, std::string_view) override { return {}; }
  LogTrouble appendLog(FileHandle, std::string_view) override { return {}; }
  void closeLog(FileHandle) override {}

 private:
  int depth_;
  int level_ = 0;
  int position_ = 0;
};

TEST(FileTable, WalksAChainDeeperThanTheCallStack) {
  constexpr int kDepth = 200000;
  EndlessChain chain(kDepth);
  FileTable table;
  buildFileTable(chain, chain.openStart(), table);
  ASSERT_EQ(table.size(), 1u);
  FileTable::Reader reader = table.reader();
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.path().size(), 1 + 2 * static_cast<std::size_t>(kDepth) + 10);
  EXPECT_EQ(reader.path().substr(reader.path().size() - 10), "bottom.jpg");
  EXPECT_EQ(chain.levels, kDepth + 1);
}

// A reader behind the walk reaches each directory through the very place
// the walk listed, so what the platform holds for the walk is found again;
// the table lets each place go once a reader has it. A second reader gets
// places made anew, each at its level and as it was reached.
TEST(FileTable, AReaderBehindTheWalkGetsThePlacesTheWalkListed) {
  FileTable table;
  const PlaceRef start = std::make_shared<const Place>(Place::Top{}, nullptr, native("/r/"), Identity{1, 1, true});
  const FileTable::DirectoryIndex root = table.addRoot(native("/r/"), start);
  table.addFile(root, "r.jpg");
  const FileTable::DirectoryIndex d = table.addDirectory(root, "d", EntryKind::LinkedDirectory);
  const FileTable::DirectoryIndex empty = table.addDirectory(root, "empty");
  table.walkIn(root, start);
  std::vector<std::weak_ptr<const Place>> listed{start};
  {
    const auto dPlace = std::make_shared<const Place>(start, "d", EntryKind::LinkedDirectory, Identity{1, 2, true});
    table.setIdentity(d, dPlace->identity);
    table.addFile(d, "d.jpg");
    const FileTable::DirectoryIndex e = table.addDirectory(d, "e");
    table.walkIn(d, dPlace);
    const auto ePlace = std::make_shared<const Place>(dPlace, "e", EntryKind::Directory, Identity{1, 3, true});
    table.setIdentity(e, ePlace->identity);
    table.addFile(e, "e1.jpg");
    table.addFile(e, "e2.jpg");
    table.walkIn(e, ePlace);
    table.walkLeft(e);
    table.walkLeft(d);
    table.walkIn(empty, std::make_shared<const Place>(start, "empty", EntryKind::Directory, Identity{1, 4, true}));
    table.walkLeft(empty);
    table.walkLeft(root);
    listed.insert(listed.end(), {dPlace, ePlace, ePlace});
  }
  {
    FileTable::Reader behind = table.reader();
    for (const std::weak_ptr<const Place>& place : listed) {
      ASSERT_TRUE(behind.next());
      EXPECT_EQ(behind.directory(), place.lock()) << behind.path();
    }
    FileTable::Reader second = table.reader();
    for (const std::weak_ptr<const Place>& place : listed) {
      ASSERT_TRUE(second.next());
      const PlaceRef made = second.directory();
      const PlaceRef walked = place.lock();
      EXPECT_EQ(made->name, walked->name);
      EXPECT_EQ(made->identity, walked->identity);
      EXPECT_EQ(made->depth, walked->depth);
      EXPECT_EQ(made->throughLink, walked->throughLink);
    }
  }
  for (std::size_t below = 1; below < listed.size(); ++below) EXPECT_TRUE(listed[below].expired()) << below;
}

TEST(FileTable, KeepsNamesOfAnyLengthAndBytesAcrossArenaBlocks) {
  FileTable table;
  const FileTable::DirectoryIndex root = table.addRoot(native("/r/"));
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // Lengths around the one- and two-byte length prefixes, and some long
    // enough that a few hundred fill an arena block.
    std::string name(static_cast<std::size_t>(i % 300 + 1), static_cast<char>('a' + i % 26));
    name[0] = static_cast<char>(i % 255 + 1);
    const FileTable::DirectoryIndex directory = i % 7 == 0 ? table.addDirectory(root, "sub" + std::to_string(i)) : root;
    table.addFile(directory, name);
    expected.push_back(native("/r/") + (directory == root ? "" : "sub" + std::to_string(i) + kPathSeparator) + name);
  }
  std::vector<std::string> read;
  for (FileTable::Reader reader = table.reader(); reader.next();) read.emplace_back(reader.path());
  EXPECT_EQ(read, expected);
}

// -x and --exclude: what is left out as asked is not in the table and not
// counted as unlisted, with the listers as without them.
TEST(FileTable, TheUsersRulesLeaveOutOtherFileSystemsAndNamedEntries) {
  FakeFileSystem files;
  files.addFile("/w/keep/a.jpg");
  files.addFile("/w/keep/x.tmp");
  files.addFile("/w/keep/X.TMP");
  files.addFile("/w/cache/b.jpg");
  files.addFile("/w/mnt/c.jpg");
  files.mountHere("/w/mnt");
  files.addFile("/w/same/d.jpg");
  files.addLink("/w/keep/to-mnt", "/w/mnt");
  files.addLink("/w/keep/to-same", "/w/same");
  files.addLink("/w/keep/cache", "/w/same");
  for (unsigned listers : {0u, 4u}) {
    WalkOptions options{nullptr, listers, {}, {}};
    std::int64_t unlisted = -1;
    EXPECT_EQ(
        tableWith(files, "/w/", options, &unlisted),
        natives({"/w/keep/a.jpg", "/w/keep/x.tmp", "/w/keep/X.TMP", "/w/keep/to-mnt/c.jpg", "/w/keep/to-same/d.jpg",
                 "/w/keep/cache/d.jpg", "/w/cache/b.jpg", "/w/mnt/c.jpg", "/w/same/d.jpg"}))
        << listers;
    options.rules.oneFileSystem = true;
    options.rules.excluded = {"cach?", "*.tmp"};
    const std::vector<std::string> expected =
        kNamesCaseBlind ? natives({"/w/keep/a.jpg", "/w/keep/to-same/d.jpg", "/w/same/d.jpg"})
                        : natives({"/w/keep/a.jpg", "/w/keep/X.TMP", "/w/keep/to-same/d.jpg", "/w/same/d.jpg"});
    EXPECT_EQ(tableWith(files, "/w/", options, &unlisted), expected) << listers;
    EXPECT_EQ(unlisted, 0) << listers;
  }
  // A start that is itself a mount is judged by its own device.
  EXPECT_EQ(tableWith(files, "/w/mnt/", {nullptr, 0, {}, {}, {true, {}}}), natives({"/w/mnt/c.jpg"}));
}

TEST(FileTable, NamePatterns) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
    bool caseBlind = false;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "x.tmp.jpg", false},
      {"*.tmp", "X.TMP", false},
      {"*.tmp", "X.TMP", true, true},
      {"[A-C]x", "bx", true, true},
      {"[a-c]x", "Bx", true, true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "a", true},
      {"?", "", false},
      {"??", "a", false},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"?", "\xff", true},      // not UTF-8: one byte
      {"??", "\xc3\xa9", false},
      {"a?c",
       "a\xe2\x82\xac"
       "c",
       true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[!abc]", "d", true},
      {"[!abc]", "a", false},
      {"[a-f]", "e", true},
      {"[a-f]", "g", false},
      {"[]a]", "]", true},
      {"[!]]", "]", false},
      {"[\xc3\xa9]", "\xc3\xa9", true},
      {"[!\xc3\xa9]", "\xc3\xa9", false},
      {"[ab", "[ab", true},  // no end: a byte like any other
      {"\\*", "*", false},   // no escapes: a backslash is itself
      {"\\*", "\\", true},
      {".*", ".cache", true},
      {".*", "x.", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesName(c.pattern, c.name, c.caseBlind), c.matches) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace direvive
