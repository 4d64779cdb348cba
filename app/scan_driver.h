// The scan driver: one run from the title to the closing pause. It owns the
// order of everything a run does; what makes a find is detect/'s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control_events.h"
#include "platform/fetch_source.h"
#include "platform/file_system.h"
#include "prefetch/prefetcher.h"
#include "table/file_table.h"

namespace direvive {

// Threads that list directories and fetch candidates ahead of the scan.
// Their file systems come from `walk.makeFiles`: the factory the scan's own
// file system came from, so all of them know the run's log and share its
// held directories.
struct ScanThreads {
  // The listers and their file systems; the driver adds the run's own
  // rules, progress and hand-over.
  WalkOptions walk;
  // Each fetcher's source, where the platform has its own; empty: each
  // fetches through a file system from `walk.makeFiles`.
  std::function<std::unique_ptr<FetchSource>()> makeSource;
  unsigned fetchers = 0;
  // Fetchers while the listers are still at work, when fewer (0: as many).
  unsigned fetchersWhileListing = 0;
  // The fetchers' window, their growth (with a clock of their own, not the
  // run's, whose readings the screen shows) and what they keep.
  PrefetchOptions prefetch;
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

// What the command line asks of a run; the defaults are the run with no
// option at all.
struct RunOptions {
  // The closing pause (and on Windows the one after a refused command line).
  bool pause = true;
  // The exit status tells the outcome: see kStatus* below.
  bool exitCode = false;
  // JSON Lines on standard output instead of the screen's text.
  bool json = false;
  // The answer to the prompt, when the command line gives it.
  enum class Names { Asked, Full, Bare };
  Names names = Names::Asked;
  // Where the finds are logged: Direvive.log in the start directory, the
  // file `logFile` (relative to the directory the command was run in), or
  // nowhere.
  enum class Log { InStart, Named, None };
  Log log = Log::InStart;
  std::string logFile;
  WalkRules walk;
};

// With --exit-code: a refused command line or a run that could not finish;
// at least one find; some place not looked at; else 0.
inline constexpr int kStatusFailed = 2;
inline constexpr int kStatusFound = 1;
inline constexpr int kStatusIncomplete = 3;
// Without it, a run that could not finish.
inline constexpr int kStatusOutOfMemory = 1;

// 3135 ms, not 3000: long enough to read the summary in a window that
// closes with the process.
inline constexpr std::uint32_t kClosingPauseMs = 3135;

// The whole run; returns the process's exit status.
int runScan(const Platform& platform, const RunOptions& options = {});

}  // namespace direvive
