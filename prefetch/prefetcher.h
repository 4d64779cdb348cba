// Fetches the sizes and first bytes of the table's files ahead of the scan,
// on a few threads, each through a fetch source of its own, and hands the
// scan what was fetched, in the table's order. With no workers, the scan's
// own thread fetches a batch at a time through its own source as it goes.
// It makes no OS call itself.
//
// Who waits for whom (one mutex, three condition variables): the scan's
// thread fills a window of slots, used round and round, from its own
// reader of the table and publishes them (tail); workers wait on `queued`
// for published slots, take a batch, fetch it off the lock and mark it
// done; the scan's thread waits on `done` only when the slot it takes next
// is not done yet. The end waits (on `left`) for idle workers only: one
// still fetching owns what it touches and ends by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/fetch_source.h"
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

struct PrefetchOptions {
  // At most this many files are fetched ahead (each slot holds its file's
  // place, name and first bytes), lying in at most `directories`
  // directories.
  std::size_t window = 4096;
  std::size_t directories = 64;
  PrefetchGrowth growth;
  // For tests: told, on a worker's thread and under the prefetcher's lock
  // (so it must not call the prefetcher), each time a batch is ready for
  // the scan, with how many files are so far.
  std::function<void(std::uint64_t ready)> ready;
  // What the workers use besides their sources and the table (the growth's
  // clock, what their sources count against): each worker holds it, so one
  // still busy when the prefetcher ends never outlives it.
  std::shared_ptr<const void> keep;
};

// What one sample of the workers' fetching showed.
struct GrowthSample {
  std::uint32_t elapsedMs = 0;
  std::uint64_t files = 0;       // fetched within it
  std::uint64_t fetchingMs = 0;  // the workers' time fetching them, summed
};

// The pool's size from one sample to the next, and what it remembers.
struct PoolGrowth {
  unsigned active = 0;
  unsigned fewest = 0;
  unsigned most = 0;
  bool grew = false;  // the last step added workers
  unsigned beforeStep = 0;
  unsigned settled = 0;  // samples to stay put after a step taken back
  double lastRate = 0;
};
// The rule: growing is tried only while a fetch takes long enough that its
// worker must be waiting for the disk. A step doubles the pool and is kept
// while it raises the rate by a worthwhile share; one that did not is
// taken back and left alone for a few samples. Quick fetches send the pool
// back to its floor, which nothing undercuts. Answers the new size.
unsigned nextPoolSize(PoolGrowth& growth, const GrowthSample& sample);

class Prefetcher {
 public:
  using SourceFactory = std::function<std::unique_ptr<FetchSource>()>;

  // Reads `table`, which the scan goes through in the same order, as far as
  // it is filled so far, and fetches the first `headerSize` bytes of each
  // candidate; each worker has a source from `makeSource`, the scan's
  // thread uses `own`.
  Prefetcher(FetchSource& own, const SourceFactory& makeSource, std::shared_ptr<const FileTable> table,
             std::size_t headerSize, unsigned workers, const PrefetchOptions& options = {});
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // How many workers started.
  unsigned workers() const;

  // Raises the pool's floor: from now on it keeps at least `workers` busy,
  // more than it started with when other threads no longer need the
  // processors.
  void raiseFloor(unsigned workers);

  // Whether the table's next file is ready (fetched): the scan can then
  // take it without waiting. The table may still be growing; what is added
  // later is fetched from then on.
  bool nextReady();
  // The table's next file as fetched, waiting for it when it is not yet;
  // valid until the next call. The scan asks only for files its own reader
  // of the table has met. What a worker threw is thrown here.
  const Fetch& take();

 private:
  struct State;
  static void work(State& state, FetchSource& source, unsigned index);
  // On the scan's thread.
  void addWorkers(unsigned count);
  void adjust();
  void refill(bool waits);
  void release();
  void awaitDone(std::uint64_t index);

  FetchSource& own_;
  const SourceFactory makeSource_;
  std::shared_ptr<State> state_;
  FileTable::Reader upcoming_;
  const std::size_t directories_;
  // The pool's growth, on the scan's thread only.
  Clock* const clock_;
  PoolGrowth growth_;
  unsigned started_ = 0;
  bool cannotStart_ = false;
  unsigned calls_ = 0;
  bool sampling_ = false;
  std::uint32_t sampleStart_ = 0;
  std::uint64_t sampleDone_ = 0;
  std::uint64_t sampleFetchingMs_ = 0;
  // The window, on the scan's thread: [head_, tail) are published,
  // [tail, filled_) filled but not yet, and head_ is taken when `taken_`.
  std::uint64_t head_ = 0;
  std::uint64_t filled_ = 0;
  bool taken_ = false;
  bool pending_ = false;  // upcoming_ met a file not yet put in a slot
  // Directories among [head_, filled_): a slot that starts a run of one.
  std::vector<std::uint8_t> firstOfRun_;
  std::size_t runs_ = 0;
  const Place* lastFilled_ = nullptr;
};

}  // namespace direvive
