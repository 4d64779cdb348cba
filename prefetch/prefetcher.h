// Fetches the sizes and first bytes of the table's files ahead of the scan,
// on a few threads, and answers the scan's calls for them from what was
// fetched, in the table's order; every other call goes to the scan's own
// file system. It makes no OS call: its threads use file systems from the
// run's factory.
//
// Who waits for whom (one mutex, two condition variables): the scan's
// thread fills a ring of slots from its own reader of the table and
// publishes them (tail_); workers wait on `queued_` for published slots,
// take a batch, fetch it off the lock and mark it done; the scan's thread
// waits on `done_` only when the slot it is at is not done yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "table/file_table.h"

namespace direvive {

// With a clock, the pool starts at its `workers` and, while they wait for
// the disk, takes on more as long as the fetch rate keeps rising with them
// (a cold disk wants many requests at once); it gives them back when the
// rate does not rise or the fetches are quick (a warm cache only queues
// them up), and never runs more than `mostWorkers`.
struct PrefetchGrowth {
  Clock* clock = nullptr;
  unsigned mostWorkers = 0;
};

class Prefetcher final : public FileSystem {
 public:
  using Factory = std::function<std::unique_ptr<FileSystem>()>;
  // Whether the scan opens and reads the first bytes of a file of this
  // size and path: the driver's candidate filter.
  using WillRead = bool (*)(std::int64_t size, std::string_view path);

  // `upcoming` reads the table the scan goes through, in the same order,
  // as far as it is filled so far.
  // At most `window` paths are fetched ahead and one file per worker is
  // open at once.
  Prefetcher(FileSystem& scanFiles, const Factory& makeFiles, FileTable::Reader upcoming, WillRead willRead,
             std::size_t headerSize, unsigned workers, std::size_t window = 4096, PrefetchGrowth growth = {});
  ~Prefetcher() override;
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  std::string currentDirectory() override { return scan_.currentDirectory(); }
  DirectoryIdentity directoryIdentity(std::string_view directory) override { return scan_.directoryIdentity(directory); }
  using FileSystem::beginEnumeration;
  using FileSystem::fileSize;
  using FileSystem::openForReading;
  EnumerationStart beginEnumeration(std::string_view directory, const ListedDirectory& parent) override {
    return scan_.beginEnumeration(directory, parent);
  }
  bool nextEntry(Enumeration enumeration) override { return scan_.nextEntry(enumeration); }
  std::string_view entryName(Enumeration enumeration) override { return scan_.entryName(enumeration); }
  EntryKind entryKind(Enumeration enumeration) override { return scan_.entryKind(enumeration); }
  bool finishEnumeration(Enumeration enumeration) override { return scan_.finishEnumeration(enumeration); }
  LogOpening openLog(std::string_view name) override { return scan_.openLog(name); }
  LogTrouble appendLog(FileHandle log, std::string_view records) override { return scan_.appendLog(log, records); }
  void closeLog(FileHandle log) override { scan_.closeLog(log); }

  // From now on the pool keeps at least `workers` busy, more than it
  // started with when other threads no longer need the processors.
  void atLeast(unsigned workers);

  // Whether the table's next entry, after the one the scan is at, is
  // fetched: the scan can then take it without waiting. The table may
  // still be growing; what is added later is fetched from then on.
  bool nextFetched();

  std::int64_t fileSize(std::string_view path, const ListedDirectory& in) override;
  FileHandle openForReading(std::string_view path, const ListedDirectory& in) override;
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override;
  void close(FileHandle file) override;

 private:
  struct Slot {
    std::string path;
    ListedDirectory in;
    std::int64_t size = kSizeNothingThere;
    bool tried = false;      // the worker tried to open it
    bool opened = false;     // and opened and read it
    std::size_t length = 0;  // bytes the read delivered, or kReadFailed
    std::vector<unsigned char> header;
    // Set under mutex_ by the worker once the fields above are final.
    std::atomic<bool> done{false};
  };

  Slot& slot(std::uint64_t index) { return slots_[index % slots_.size()]; }
  void work(FileSystem& files, unsigned index);
  // On the scan's thread: starts workers until there are `count`.
  void addWorkers(unsigned count);
  // On the scan's thread: measures the fetch rate over the last sample and
  // moves the number of active workers one step.
  void adjust();
  void fetch(FileSystem& files, Slot& slot);
  void refill(bool waits);
  void awaitDone(Slot& slot);
  // Asked out of the table's order: waits for what workers took and
  // answers everything from the scan's own file system from then on.
  void stop();
  const Slot* answered(std::string_view path);

  FileSystem& scan_;
  const Factory makeFiles_;
  FileTable::Reader upcoming_;
  const WillRead willRead_;
  const std::size_t headerSize_;
  std::vector<std::unique_ptr<FileSystem>> workerFiles_;
  std::vector<Slot> slots_;

  // The ring: [head_, tail_) are published in order, [head_, next_) have
  // been taken by workers. Only the scan's thread moves head_ and tail_.
  std::mutex mutex_;  // guards next_, tail_, stop_, scanWaits_, active_, fetched_, fetchingMs_
  std::condition_variable queued_;
  std::condition_variable done_;
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t tail_ = 0;
  bool stop_ = false;
  bool scanWaits_ = false;
  unsigned active_ = 0;        // workers whose index is lower take work
  std::uint64_t fetched_ = 0;  // slots done so far
  std::uint64_t fetchingMs_ = 0;  // the workers' time fetching them, summed
  // The pool's growth, on the scan's thread only.
  Clock* const clock_;
  unsigned fewest_;
  unsigned most_;
  unsigned calls_ = 0;
  bool sampling_ = false;
  std::uint32_t sampleStart_ = 0;
  std::uint64_t sampleFetched_ = 0;
  std::uint64_t sampleFetchingMs_ = 0;
  double lastRate_ = 0;
  bool grew_ = false;
  unsigned beforeStep_ = 0;
  unsigned settled_ = 0;
  // The scan's thread only.
  std::uint64_t filled_ = 0;  // [tail_, filled_) are filled, not yet published
  bool stopped_ = false;
  bool atHead_ = false;  // the scan was given the head slot's size
  bool readingHead_ = false;

  std::vector<std::thread> workers_;
};

}  // namespace direvive
