#include "prefetch/prefetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/threads.h"
#include "tests/fakes/fake_platform.h"

namespace direvive {
namespace {

struct GrowthCase {
  const char* what;
  PoolGrowth before;
  GrowthSample sample;
  unsigned next;
  bool grew;
  unsigned settled;
};

// 1,000 files in 100 ms: 10 per ms. Quick: 5 us of fetching each; waiting
// for the disk: 100 us each.
constexpr GrowthSample kWarm{100, 1000, 5};
constexpr GrowthSample kDisk{100, 1000, 100};
constexpr GrowthSample kDiskFaster{100, 1200, 120};
constexpr GrowthSample kDiskBarelyFaster{100, 1050, 105};

TEST(PoolGrowth, FollowsItsSamples) {
  const GrowthCase cases[] = {
      {"warm never grows", {4, 4, 32}, kWarm, 4, false, 0},
      {"warm goes back to the floor", {16, 4, 32, true, 8, 0, 10}, kWarm, 4, false, 0},
      {"disk-bound doubles", {4, 4, 32}, kDisk, 8, true, 0},
      {"a step that paid is doubled again", {8, 4, 32, true, 4, 0, 10}, kDiskFaster, 16, true, 0},
      {"a step gaining less than a tenth is taken back", {8, 4, 32, true, 4, 0, 10}, kDiskBarelyFaster, 4, false,
       5},
      {"after that it stays a while", {4, 4, 32, false, 4, 3, 10}, kDisk, 4, false, 2},
      {"then tries again", {4, 4, 32, false, 4, 0, 10}, kDisk, 8, true, 0},
      {"never past the most", {32, 4, 32, true, 16, 0, 10}, kDiskFaster, 32, false, 0},
      {"the floor is never undercut", {16, 8, 32, true, 4, 0, 10}, kDiskBarelyFaster, 8, false, 5},
      {"nothing fetched is no reason to grow", {4, 4, 32}, {100, 0, 0}, 4, false, 0},
  };
  for (const GrowthCase& c : cases) {
    PoolGrowth growth = c.before;
    EXPECT_EQ(nextPoolSize(growth, c.sample), c.next) << c.what;
    EXPECT_EQ(growth.active, c.next) << c.what;
    EXPECT_EQ(growth.grew, c.grew) << c.what;
    EXPECT_EQ(growth.settled, c.settled) << c.what;
  }
}

// A source that makes up what it fetches from the name, now and then
// slowly, so workers finish out of order.
class NamedSizes final : public FetchSource {
 public:
  void fetch(std::span<Fetch> batch, const std::atomic<bool>&) override {
    for (Fetch& entry : batch) {
      if (entry.name == "throws") throw std::bad_alloc();
      entry.size = static_cast<std::int64_t>(entry.name.size()) * 1000 + (entry.directory ? entry.directory->depth : 99);
      entry.header[0] = static_cast<unsigned char>(entry.name.back());
      entry.length = 1;
      if (entry.name.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

std::shared_ptr<FileTable> tableOfDirectories(int directories, int files) {
  auto table = std::make_shared<FileTable>();
  const FileTable::DirectoryIndex root = table->addRoot("/r/");
  FileTable::DirectoryIndex parent = root;
  for (int d = 0; d < directories; ++d) {
    const FileTable::DirectoryIndex directory = table->addDirectory(d % 3 == 0 ? root : parent, "d" + std::to_string(d));
    parent = directory;
    for (int f = 0; f < files; ++f) table->addFile(directory, std::string(static_cast<std::size_t>(f % 13 + 1), 'a' + static_cast<char>(f % 26)));
  }
  return table;
}

// Whatever the timing, the scan takes the files in the table's order, each
// with what was fetched of it, through windows cut short by their files
// and by their directories.
TEST(Prefetcher, HandsOverWhatWasFetchedInTheTablesOrder) {
  const auto table = tableOfDirectories(40, 37);
  for (const auto& [workers, window, directories] : {std::tuple{0u, 5u, 2u}, {1u, 1u, 1u}, {4u, 8u, 2u}, {8u, 4096u, 64u}}) {
    NamedSizes own;
    Prefetcher ahead(own, [] { return std::make_unique<NamedSizes>(); }, table, 4, workers, {window, directories, {}, {}, {}});
    ASSERT_EQ(ahead.workers(), workers);
    std::size_t files = 0;
    for (FileTable::Reader reader = table->reader(); reader.next(); ++files) {
      const Fetch& fetched = ahead.take();
      ASSERT_EQ(fetched.name, reader.name()) << files;
      EXPECT_EQ(fetched.size, static_cast<std::int64_t>(reader.name().size()) * 1000 + reader.directory()->depth);
      EXPECT_EQ(fetched.header[0], static_cast<unsigned char>(reader.name().back()));
    }
    EXPECT_EQ(files, table->size());
  }
}

// What a worker throws reaches the scan, which ends the run as for its
// own: the worker's thread does not end the process.
TEST(Prefetcher, AWorkersFailureIsThrownOnTheScansThread) {
  auto table = std::make_shared<FileTable>();
  const FileTable::DirectoryIndex root = table->addRoot("/r/");
  for (int i = 0; i < 100; ++i) table->addFile(root, i == 60 ? "throws" : "f" + std::to_string(i));
  NamedSizes own;
  Prefetcher ahead(own, [] { return std::make_unique<NamedSizes>(); }, table, 4, 3, {16, 64, {}, {}, {}});
  EXPECT_THROW(
      {
        for (FileTable::Reader reader = table->reader(); reader.next();) ahead.take();
      },
      std::bad_alloc);
}

// One worker runs out of memory while another is still fetching: the scan
// ends with the failure, the prefetcher and the run's clock go, and the
// busy worker, once done, still finds everything it uses (AddressSanitizer
// would see it otherwise).
TEST(Prefetcher, AWorkerStillFetchingAfterAFailureOutlivesNothingItUses) {
  struct Meeting {
    std::atomic<bool> waiting{false};
    std::atomic<bool> goOn{false};
    std::atomic<int> sources{0};
  };
  class Slow final : public FetchSource {
   public:
    explicit Slow(std::shared_ptr<Meeting> meeting) : meeting_(std::move(meeting)) { ++meeting_->sources; }
    ~Slow() override { --meeting_->sources; }
    Slow(const Slow&) = delete;
    Slow& operator=(const Slow&) = delete;
    void fetch(std::span<Fetch> batch, const std::atomic<bool>&) override {
      for (Fetch& entry : batch) {
        if (entry.name == "throws") {
          while (!meeting_->waiting) std::this_thread::yield();
          throw std::bad_alloc();
        }
        if (entry.name == "waits") {
          meeting_->waiting = true;
          while (!meeting_->goOn) std::this_thread::yield();
        }
      }
    }

   private:
    std::shared_ptr<Meeting> meeting_;
  };
  auto table = std::make_shared<FileTable>();
  const FileTable::DirectoryIndex root = table->addRoot("/r/");
  // Far enough apart that the two files fall in batches of their own.
  for (int i = 0; i < 512; ++i) table->addFile(root, i == 0 ? "throws" : i == 300 ? "waits" : "f" + std::to_string(i));
  const auto meeting = std::make_shared<Meeting>();
  {
    auto clock = std::make_shared<testing::FakeClock>();
    NamedSizes own;
    Prefetcher ahead(own, [meeting] { return std::make_unique<Slow>(meeting); }, table, 4, 2,
                     {512, 64, {clock.get(), 2}, {}, clock});
    ASSERT_EQ(ahead.workers(), 2u);
    EXPECT_THROW(ahead.take(), std::bad_alloc);
  }
  meeting->goOn = true;
  while (meeting->sources > 0) std::this_thread::yield();
}

// No thread to be had: no workers, and the scan fetches for itself.
TEST(Prefetcher, WithoutThreadsItHasNoWorkers) {
  setThreadStartFailures([](unsigned started) { return started >= 2; });
  const auto table = tableOfDirectories(3, 5);
  NamedSizes own;
  Prefetcher some(own, [] { return std::make_unique<NamedSizes>(); }, table, 4, 6, {16, 64, {}, {}, {}});
  EXPECT_EQ(some.workers(), 2u);
  setThreadStartFailures([](unsigned) { return true; });
  Prefetcher none(own, [] { return std::make_unique<NamedSizes>(); }, table, 4, 6, {16, 64, {}, {}, {}});
  EXPECT_EQ(none.workers(), 0u);
  setThreadStartFailures({});
}

// A source over one file that changes at a moment the test picks.
struct ChangingFile {
  std::mutex mutex;
  bool changed = false;
};

class ChangingSource final : public FetchSource {
 public:
  explicit ChangingSource(ChangingFile& file) : file_(file) {}
  void fetch(std::span<Fetch> batch, const std::atomic<bool>&) override {
    for (Fetch& entry : batch) {
      // The old state is 30000 bytes starting with M; the new one is 100
      // bytes, no candidate. Sized and read at one moment.
      std::lock_guard lock(file_.mutex);
      entry.size = file_.changed ? 100 : 30000;
      entry.candidate = !file_.changed;
      if (entry.candidate) {
        entry.header[0] = 'M';
        entry.length = 1;
      }
    }
  }

 private:
  ChangingFile& file_;
};

TEST(PrefetchMoment, SizeAndBytesOfAFileComeFromOneFetch) {
  ChangingFile changing;
  constexpr int kPaths = 2000;
  auto table = std::make_shared<FileTable>();
  const FileTable::DirectoryIndex root = table->addRoot("/");
  for (int i = 0; i < kPaths; ++i) table->addFile(root, "f" + std::to_string(i) + ".jpg");
  ChangingSource own(changing);
  Prefetcher ahead(own, [&] { return std::make_unique<ChangingSource>(changing); }, table, 340, 4, {64, 64, {}, {}, {}});
  int newBeforeTheChange = 0;
  int oldAfterTheChange = 0;
  FileTable::Reader again = table->reader();
  for (int i = 0; again.next(); ++i) {
    if (i == kPaths / 2) {
      std::lock_guard lock(changing.mutex);
      changing.changed = true;
    }
    const Fetch& fetched = ahead.take();
    const bool old = fetched.size == 30000 && fetched.length == 1 && fetched.header[0] == 'M';
    if (i < kPaths / 2 && !old) ++newBeforeTheChange;
    if (i >= kPaths / 2 && old) ++oldAfterTheChange;
  }
  // Fetched ahead, a file may still show the old state after the change,
  // but nothing can show the new state before it happened.
  EXPECT_EQ(newBeforeTheChange, 0);
  EXPECT_LE(oldAfterTheChange, 64) << "no more than the window was fetched ahead";
}

}  // namespace
}  // namespace direvive
