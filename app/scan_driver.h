// The scan driver: one run from the title to the closing pause. It owns the
// order of everything a run does; what makes a find is detect/'s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control_events.h"
#include "platform/fetch_source.h"
#include "platform/file_system.h"

namespace direvive {

// Threads that list directories and fetch candidates ahead of the scan,
// each with a file system from `makeFiles`: the factory the scan's own file
// system came from, so all of them know the run's log and share its held
// directories.
struct ScanThreads {
  std::function<std::unique_ptr<FileSystem>()> makeFiles;
  // Each fetcher's source, where the platform has its own; empty: each
  // fetches through a file system from `makeFiles`.
  std::function<std::unique_ptr<FetchSource>()> makeSource;
  unsigned listers = 0;
  unsigned fetchers = 0;
  std::size_t window = 4096;
  // Directories the fetchers' window may lie in at once: its share of the
  // descriptors the run holds.
  std::size_t windowDirectories = 64;
  // Fetchers while the listers are still at work, when fewer (0: as many).
  unsigned fetchersWhileListing = 0;
  // With a clock of its own (not the run's, whose readings the screen
  // shows), the fetchers grow from `fetchers` up to `mostFetchers` while
  // that raises their rate.
  Clock* fetchClock = nullptr;
  unsigned mostFetchers = 0;
  // Told, on a fetcher's thread, each time fetched files are ready for the
  // scan, with how many are so far. Two workers may tell theirs in either
  // order: the largest count told is the latest.
  std::function<void(std::uint64_t fetched)> fetched;
  // What the fetchers use besides their sources (the clock above, the
  // page-cache rule): each holds it, so one still busy when the scan ends
  // never outlives it.
  std::shared_ptr<const void> keep;
};

struct Platform {
  Console& console;
  FileSystem& files;
  Clock& clock;
  ControlEvents& controlEvents;
  const ScanThreads* threads = nullptr;  // none: everything on one thread
  // What fetches for the scan's own thread, where the platform has its own
  // source; none: through `files`, one call at a time.
  FetchSource* source = nullptr;
  // When header pages must not push the walk's metadata out of the cache.
  PageCacheRule* pageCache = nullptr;
};

// 3135 ms, not 3000: long enough to read the summary in a window that
// closes with the process.
inline constexpr std::uint32_t kClosingPauseMs = 3135;

// The whole run; returns the process's exit status.
int runScan(const Platform& platform);

}  // namespace direvive
