// What the scan needs of each file of the table, fetched in batches: its
// size and, for a candidate, its first bytes. A source fetches through the
// places the walk holds; which files are candidates it is told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/file_system.h"

namespace direvive {

// Whether a file of this size and name has its first bytes read.
using CandidateFilter = bool (*)(std::int64_t size, std::string_view name);

// Beyond the page cache, header reads must not push out what the walk
// needs (directories and inodes): once the candidates met, a page of
// kPageBytes each, would fill half the memory that was available at the
// start, a header page that was not cached before its read is dropped
// after it. Below that, reads are plain, so a tree whose headers fit is
// scanned as ever and scans one after another stay warm. One rule for all
// the sources of a run.
class PageCacheRule {
 public:
  static constexpr std::uint64_t kPageBytes = 4096;
  // Memory not known (0): the rule never applies.
  explicit PageCacheRule(std::uint64_t memoryAvailable)
      : most_(memoryAvailable == 0 ? UINT64_MAX : memoryAvailable / 2 / kPageBytes) {}
  // Counts a candidate met; whether its header is read keeping the cache
  // as it was.
  bool keepOut() { return met_.fetch_add(1, std::memory_order_relaxed) + 1 > most_; }

 private:
  std::atomic<std::uint64_t> met_{0};
  const std::uint64_t most_;
};


// One file of a batch: where it lies, and what was fetched of it.
struct Fetch {
  // Asked for.
  PlaceRef directory;
  std::string_view name;
  // Not looked at: neither sized nor opened.
  bool skip = false;
  // Room for the first bytes, as many as the source was made for.
  unsigned char* header = nullptr;

  // Fetched.
  std::int64_t size = kSizeNothingThere;
  bool candidate = false;
  std::size_t length = 0;  // of the first bytes, read into `header`
  // Why it could not be sized, or, for a candidate, not read.
  Trouble trouble;
};

// What a source is made for.
struct SourceOptions {
  CandidateFilter filter = nullptr;
  std::size_t headerSize = 0;
  // Whether a leased candidate is waited for at once (a run of one
  // thread), or after the rest of its batch.
  LeaseWait leases = LeaseWait::No;
  PageCacheRule* pageCache = nullptr;
  // Candidates a source keeps open at once, at most: each counts against
  // the run's descriptors.
  std::size_t mostOpen = 1;
  // The kernel's workers a source's asynchronous requests may start, of
  // each kind (those waiting on a disk, and the rest): 0 leaves it to the
  // kernel. Where the kernel cannot be held to it, the source is not made.
  unsigned kernelWorkers = 0;
};

struct FetchSource {
  virtual ~FetchSource() = default;
  // Fetches every entry of the batch, each into itself. Once `stop` is set
  // it may leave the rest as they are.
  virtual void fetch(std::span<Fetch> batch, const std::atomic<bool>& stop) = 0;
};

}  // namespace direvive
