// Picks the file systems of a run: the platform's own, one call at a time,
// or with threads listing and fetching ahead of the scan, all within the
// descriptors the process may still open; and hands them to the driver as
// one platform, for main, the bench and the tests alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/scan_driver.h"
#include "platform/clock.h"
#include "platform/fetch_source.h"
#include "platform/file_system.h"

namespace direvive {

struct ScanSetup {
  std::unique_ptr<FileSystem> files;
  // The scan's own thread's ring, where it has one.
  std::unique_ptr<FetchSource> source;
  // Shared with the fetchers (PrefetchOptions::keep).
  std::shared_ptr<PageCacheRule> pageCache;
  std::shared_ptr<Clock> fetchClock;
  ScanThreads threads;
  // What Platform::threads points at: nullptr for a run of one thread.
  const ScanThreads* scanThreads() const {
    return threads.fetchers + threads.walk.listers > 0 ? &threads : nullptr;
  }
  // The run over these services, shown on `console`, timed by `clock`.
  Platform platform(Console& console, Clock& clock, ControlEvents& events) const {
    return {console, *files, clock, events, scanThreads(), source.get(), pageCache.get()};
  }
};

enum class Helpers { AsTheMachineAllows, None };
// Whether fetching goes through the system's own asynchronous calls
// (io_uring) where it has them, or through plain calls.
enum class Rings { WhereTheSystemHasThem, None };

// The descriptors a run sets aside besides its directories: the log, the
// terminal the prompt may be shown on, and the scan's own candidate with
// the handle that waits past its lease; and per fetcher, its candidate and
// that handle.
inline constexpr std::size_t kDescriptorsBesideDirectories = 4;
inline constexpr std::size_t kDescriptorsPerFetcher = 2;

// `fetchers` 0 picks the count for this machine; `descriptors` is how many
// the run may open, of which the directories it holds get what the rest
// leaves; `memory` is what the page cache may count on, 0 for what the
// system says is available.
ScanSetup makeScanSetup(Helpers helpers = Helpers::AsTheMachineAllows, unsigned fetchers = 0,
                        std::size_t descriptors = 0, Rings rings = Rings::WhereTheSystemHasThem,
                        std::uint64_t memory = 0);

}  // namespace direvive
