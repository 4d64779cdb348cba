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

struct FetchSource {
  virtual ~FetchSource() = default;
  // Fetches every entry of the batch, each into itself. Once `stop` is set
  // it may leave the rest as they are.
  virtual void fetch(std::span<Fetch> batch, const std::atomic<bool>& stop) = 0;
};

}  // namespace direvive
