// Listing and fetching ahead must change nothing the scan sees: runs over
// real trees with them and without give the same table, screen and log.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "detect/candidate.h"
#include "platform/system.h"
#include "table/file_table.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/forwarding_file_system.h"
#include "tests/fakes/pe_image.h"
#include "tests/platform/scan_here.h"
#include "tests/support/scratch.h"

namespace direvive {
namespace {

namespace fs = std::filesystem;
using testing::ForwardingFileSystem;

using testing::ImageKind;
using testing::Machine;
using testing::peImage;
using testing::Scanned;
using testing::scanHere;

// A tree of a few thousand files: finds of both kinds, near misses, files
// outside the size window, excluded extensions, nested directories.
void makeTree(const fs::path& root, unsigned seed) {
  std::mt19937 random(seed);
  const char* extensions[] = {".jpg", ".EXE", ".dll", ".txt", "", ".bin", ".Sys"};
  for (int i = 0; i < 3000; ++i) {
    const fs::path directory = root / ("d" + std::to_string(random() % 40)) / ("e" + std::to_string(random() % 5));
    fs::create_directories(directory);
    const std::string name = "f" + std::to_string(i) + extensions[random() % 7];
    std::string content;
    switch (random() % 6) {
      case 0: content = peImage(ImageKind::Dll, Machine::I386, 20013 + random() % 1000); break;
      case 1: content = peImage(ImageKind::Exe, Machine::X64); break;
      case 2: content = std::string(25000, 'x'); break;
      case 3: content = peImage(ImageKind::Dll, Machine::X64, 20012); break;
      default: content = "MZ small"; break;
    }
    std::ofstream(directory / name, std::ios::binary) << content;
  }
}

// The fetchers' rings, where the system has them and they are wanted.
std::function<std::unique_ptr<FetchSource>()> ringsFor(const RunServices& services, Rings rings) {
  if (rings == Rings::None || !services.makeSource) return {};
  return [make = services.makeSource] { return make({&isCandidate, kHeaderBlockSize, LeaseWait::No, nullptr, 16}); };
}

// Each case with io_uring (where the system has it) and with plain calls.
class ParallelScan : public ::testing::TestWithParam<Rings> {
 protected:
  testing::ScratchDirectory scratch_;
  const fs::path root_ = scratch_.path();
};

INSTANTIATE_TEST_SUITE_P(Fetching, ParallelScan, ::testing::Values(Rings::WhereTheSystemHasThem, Rings::None),
                         [](const ::testing::TestParamInfo<Rings>& rings) {
                           return std::string(rings.param == Rings::None ? "PlainCalls" : "Rings");
                         });

TEST_P(ParallelScan, SameScreenAndLogAsTheSerialScan) {
  makeTree(root_, 7);
  const ScanSetup serial = makeScanSetup(Helpers::None, 0, 0, Rings::None);
  const Scanned expected = scanHere(serial);
  ASSERT_NE(expected.log, "");
  const Scanned serialRing = scanHere(makeScanSetup(Helpers::None, 0, 0, GetParam()));
  EXPECT_EQ(serialRing.screen, expected.screen);
  EXPECT_EQ(serialRing.log, expected.log);
  const ScanSetup helped = makeScanSetup(Helpers::AsTheMachineAllows, 0, 0, GetParam());
  const Scanned seen = scanHere(helped);
  EXPECT_EQ(seen.screen, expected.screen);
  EXPECT_EQ(seen.log, expected.log);
  // A tight window and few workers wrap around many times.
  for (unsigned workers : {1u, 3u, 8u}) {
    ScanSetup tight = makeScanSetup(Helpers::AsTheMachineAllows, workers, 0, GetParam());
    tight.threads.prefetch.window = 5;
    tight.threads.walk.listers = workers;
    const Scanned again = scanHere(tight);
    EXPECT_EQ(again.screen, expected.screen) << workers;
    EXPECT_EQ(again.log, expected.log) << workers;
  }
  // A clock that has a sample's worth of time pass at every look: the
  // fetchers grow, shrink and grow again all through the scan.
  testing::FakeClock racing;
  for (std::uint32_t now = 0; now < 100000; now += 25) racing.readings.push_back(now);
  ScanSetup growing = makeScanSetup(Helpers::AsTheMachineAllows, 1, 0, GetParam());
  growing.threads.prefetch.window = 64;
  growing.threads.prefetch.growth.clock = &racing;
  growing.threads.prefetch.growth.mostWorkers = 9;
  const Scanned grown = scanHere(growing);
  EXPECT_EQ(grown.screen, expected.screen);
  EXPECT_EQ(grown.log, expected.log);
}

// A clock that each thread reads on its own: a sample's worth of time
// passes at each look of the scan's thread, and `perReading` at each
// reading on a fetcher's thread, so a batch of fetches takes as long as
// that says whatever the scan does meanwhile.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint32_t perReading) : perReading_(perReading) {}
  std::uint32_t milliseconds() override {
    thread_local std::uint32_t now = 0;
    return now += std::this_thread::get_id() == scanThread_ ? 50 : perReading_;
  }
  void delay(std::uint32_t) override {}

 private:
  const std::uint32_t perReading_;
  const std::thread::id scanThread_ = std::this_thread::get_id();
};

// Fetches that are quick (a warm cache) never add a fetcher, however the
// rate moves; fetches that wait for the disk do, and the output stays the
// serial scan's either way.
TEST_P(ParallelScan, FetchersGrowOnlyWhileFetchesWaitForTheDisk) {
  makeTree(root_, 3);
  const ScanSetup serial = makeScanSetup(Helpers::None, 0, 0, Rings::None);
  const Scanned expected = scanHere(serial);
  const auto filesMade = [&](Clock* fetchClock) {
    ScanSetup setup = makeScanSetup(Helpers::AsTheMachineAllows, 2, 0, GetParam());
    setup.threads.walk.listers = 1;
    setup.threads.prefetch.growth.clock = fetchClock;
    setup.threads.prefetch.growth.mostWorkers = 10;
    std::atomic<unsigned> made{0};
    const auto makeFiles = setup.threads.walk.makeFiles;
    setup.threads.walk.makeFiles = [&] {
      ++made;
      return makeFiles();
    };
    if (const auto makeSource = setup.threads.makeSource) {
      setup.threads.makeSource = [&made, makeSource] {
        ++made;
        return makeSource();
      };
    }
    const Scanned seen = scanHere(setup);
    EXPECT_EQ(seen.screen, expected.screen);
    EXPECT_EQ(seen.log, expected.log);
    return made.load();
  };
  const unsigned fixed = filesMade(nullptr);
  SteppingClock warm(0);
  EXPECT_EQ(filesMade(&warm), fixed);
  SteppingClock disk(40);
  EXPECT_GT(filesMade(&disk), fixed);
}

// How many files the fetchers have made ready for the scan so far, for a
// thread that waits until there are more.
struct ReadyCount {
  std::mutex mutex;
  std::condition_variable grew;
  std::uint64_t count = 0;
};

// The walk's own file system, slowed at each directory until the fetchers
// have got further, and looking at the screen and the log as the walk goes.
class SlowWalk final : public ForwardingFileSystem {
 public:
  SlowWalk(FileSystem& files, ReadyCount& ready, std::uint64_t fileCount, const testing::FakeConsole& console,
           fs::path log)
      : ForwardingFileSystem(files), ready_(ready), files_(fileCount), console_(console), log_(std::move(log)) {}
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    if (!name.empty()) {
      // Times out once at most: with nobody taking fetched files the window
      // stays full, and the test fails below without a wait at every
      // directory. No loaded machine reaches the bound otherwise.
      std::unique_lock lock(ready_.mutex);
      patient_ = patient_ && ready_.grew.wait_for(lock, std::chrono::minutes(2), [&] {
        return ready_.count > lastReady_ || ready_.count >= files_;
      });
      lastReady_ = ready_.count;
    }
    std::error_code none;
    shownWhileListing = console_.output;
    loggedWhileListing = fs::exists(log_) ? fs::file_size(log_, none) : 0;
    return ForwardingFileSystem::beginEnumeration(parent, name, kind);
  }
  std::uint64_t lastReady_ = 0;
  std::string shownWhileListing;
  std::uintmax_t loggedWhileListing = 0;

 private:
  ReadyCount& ready_;
  const std::uint64_t files_;
  bool patient_ = true;
  const testing::FakeConsole& console_;
  const fs::path log_;
};

// The scan takes what the fetchers have done while the walk still lists,
// but what it finds is neither shown nor logged before the walk's "OK":
// the screen and the log are the serial scan's, and when the walk lists
// its last directory every file was already fetched through a window of 4
// (so the scan had taken them), with nothing found on the screen or in
// the log yet.
TEST_P(ParallelScan, FindsMadeWhileTheWalkListsWaitForItsEnd) {
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(root_ / ("f" + std::to_string(i) + ".jpg"), std::ios::binary)
        << (i % 3 == 0 ? peImage(ImageKind::Exe, Machine::X64) : std::string(25000, 'x'));
  }
  for (int i = 0; i < 3 * kFiles; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)));
  const ScanSetup serial = makeScanSetup(Helpers::None, 0, 0, Rings::None);
  const Scanned expected = scanHere(serial);
  ASSERT_NE(expected.log, "");

  ReadyCount ready;
  ScanThreads threads;
  const RunServices services = servicesOfRun(64);
  threads.walk.makeFiles = services.makeFiles;
  threads.makeSource = ringsFor(services, GetParam());
  threads.fetchers = 2;
  threads.prefetch.window = 4;
  // Counted once the files are ready for the scan, not when they are sized.
  threads.prefetch.ready = [&](std::uint64_t count) {
    {
      std::lock_guard lock(ready.mutex);
      ready.count = std::max(ready.count, count);
    }
    ready.grew.notify_all();
  };
  fs::remove(root_ / "Direvive.log");
  testing::FakeConsole console;
  console.keys = {"n"};
  testing::FakeClock clock;
  testing::FakeControlEvents events;
  const std::unique_ptr<FileSystem> files = threads.walk.makeFiles();
  // The run's log is a file of the tree as well.
  SlowWalk walk(*files, ready, kFiles + 1, console, root_ / "Direvive.log");
  ASSERT_EQ(runScan(Platform{console, walk, clock, events, &threads}), 0);
  std::ifstream in(root_ / "Direvive.log", std::ios::binary);
  EXPECT_EQ(console.output, expected.screen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected.log);
  EXPECT_EQ(walk.lastReady_, std::uint64_t{kFiles} + 1);
  EXPECT_EQ(walk.shownWhileListing.find(": f"), std::string::npos) << walk.shownWhileListing;
  EXPECT_EQ(walk.loggedWhileListing, 0u);
}

#ifndef _WIN32
// A run limited to fewer processors than the machine has (taskset, a
// container's CPU set) sizes its pools for those it may use.
TEST(UsableProcessors, FollowTheAffinityNotTheMachine) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usableProcessors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  unsigned seen = 0;
  std::thread limited([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = usableProcessors();
  });
  limited.join();
  EXPECT_EQ(seen, 1u);
}
#endif

// The real file system, except that directories named "broken" cannot be
// read and those named "midway" fail after two entries: the failures the
// walk must meet at the same places with listings made ahead.
class FailingDirectories final : public ForwardingFileSystem {
 public:
  explicit FailingDirectories(std::unique_ptr<FileSystem> files) : ForwardingFileSystem(std::move(files)) {}
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    if (name == "broken") return {};
    const EnumerationStart start = target().beginEnumeration(parent, name, kind);
    if (start.outcome != Listing::Failed) {
      const auto id = static_cast<std::size_t>(start.enumeration.id);
      if (left_.size() <= id) left_.resize(id + 1);
      left_[id] = name == "midway" ? 2 : -1;
    }
    return start;
  }
  bool nextEntry(Enumeration e, Entry& entry) override {
    int& left = left_[static_cast<std::size_t>(e.id)];
    if (left == 0) return false;
    if (left > 0) --left;
    return target().nextEntry(e, entry);
  }
  bool finishEnumeration(Enumeration e, const PlaceRef& heldAs) override {
    const bool complete = target().finishEnumeration(e, heldAs);
    return complete && left_[static_cast<std::size_t>(e.id)] != 0;
  }

 private:
  std::vector<int> left_;  // entries an enumeration still gives; -1 all
};

std::vector<std::string> tablePaths(FileSystem& files, const WalkOptions& options = {}) {
  FileTable table;
  buildFileTable(files, files.openStart(), table, options);
  std::vector<std::string> paths;
  for (FileTable::Reader reader = table.reader(); reader.next();) paths.emplace_back(reader.path());
  return paths;
}

// Directory links where the system makes them (Wine cannot); the rest of the
// tree still shows the listings' order.
void linkDirectory(const fs::path& target, const fs::path& link) {
  std::error_code unsupported;
  fs::create_directory_symlink(target, link, unsupported);
}

// Many directories, wide and deep, with links back up to an ancestor and
// across to a sibling, empty ones, one too large to be held ahead, and
// failures at the start and midway.
TEST_P(ParallelScan, ListingsAheadGiveTheSerialWalk) {
  makeTree(root_, 11);
  fs::path deep = root_;
  for (int level = 0; level < 40; ++level) {
    deep /= "level" + std::to_string(level);
    fs::create_directories(deep / "empty");
    std::ofstream(deep / "file") << level;
    if (level % 7 == 3) linkDirectory("../..", deep / "up");
    if (level % 9 == 4) fs::create_directories(deep / "broken" / "below");
    if (level % 11 == 5) {
      for (const char* name : {"a", "b", "c", "d"}) fs::create_directories(deep / "midway" / name);
    }
  }
  linkDirectory(root_ / "d3", root_ / "d1" / "sibling");
  linkDirectory(root_, root_ / "d2" / "e1" / "root");
  fs::create_directories(root_ / "wide");
  for (int i = 0; i < 2600; ++i) std::ofstream(root_ / "wide" / (std::string(100, 'w') + std::to_string(i)));

  FailingDirectories serial(makeSerialFileSystem());
  const std::vector<std::string> expected = tablePaths(serial);
  ASSERT_GT(expected.size(), 5600u);
  const Scanned expectedScan = scanHere(serial);
  // One worker waits at every turn; many workers with a tight window
  // overtake the walk and are overtaken by it; few descriptors make them
  // reopen what the others let go.
  for (const auto& [workers, window, held] :
       {std::tuple{1u, std::size_t{1}, std::size_t{64}}, {4u, 16, 8}, {8u, 4096, 1024}}) {
    const RunServices services = servicesOfRun(held);
    const auto make = services.makeFiles;
    ScanThreads threads;
    threads.walk.makeFiles = [make] { return std::make_unique<FailingDirectories>(make()); };
    threads.makeSource = ringsFor(services, GetParam());
    threads.walk.listers = threads.fetchers = workers;
    threads.prefetch.window = window;
    FailingDirectories files(make());
    fs::remove(root_ / "Direvive.log");
    EXPECT_EQ(tablePaths(files, {threads.walk.makeFiles, workers, {}, {}}), expected) << workers << " workers";
    const Scanned seen = scanHere(files, &threads);
    EXPECT_EQ(seen.screen, expectedScan.screen) << workers << " workers";
    EXPECT_EQ(seen.log, expectedScan.log) << workers << " workers";
  }
}

}  // namespace
}  // namespace direvive
