// One run, from the title to the closing pause. In this file, in order:
//   - the prompt and the two summary lines;
//   - what the scan could not look at, and its counts;
//   - TableScan: the table's entries in order, counted, filtered, probed
//     from what was fetched of them, their finds held while the walk goes on;
//   - scanTree: the table built and scanned, by one thread or with listers
//     and fetchers ahead;
//   - the notice of what was not looked at, and the exit status it leads to;
//   - runScan: title, answer, start, log, the scan, summary, notices, pause.
#include "app/scan_driver.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/json_lines.h"
#include "app/titles.h"
#include "detect/candidate.h"
#include "detect/header_probe.h"
#include "detect/scan_state.h"
#include "detect/shown_name.h"
#include "prefetch/prefetcher.h"
#include "prefetch/plain_source.h"
#include "table/file_table.h"

namespace direvive {
namespace {

constexpr std::int64_t kProgressInterval = 350;
// A few times a second: often enough to look alive, seldom enough to cost
// nothing.
constexpr std::uint32_t kProgressShownEveryMs = 250;

constexpr std::string_view kPrompt = "Bare filenames (y/n): ";
// JSON Lines name every place not looked at; the screen the first few.
constexpr std::size_t kEveryPlace = static_cast<std::size_t>(-1);
constexpr std::string_view kFullPathsAnswer = "n";

void appendNumber(std::string& text, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
}

std::string firstSummaryLine(std::int64_t entries, std::uint32_t elapsedMs) {
  std::string line = " ";
  appendNumber(line, entries);
  line += " files inspected in ";
  appendNumber(line, elapsedMs / 1000);
  line += '.';
  const std::uint32_t hundredths = elapsedMs % 1000 / 10;
  line += static_cast<char>('0' + hundredths / 10);
  line += static_cast<char>('0' + hundredths % 10);
  line += " sec.";
  return line;
}

std::string secondSummaryLine(const ScanState& state) {
  std::string line = " ";
  appendNumber(line, state.executablesFound);
  line += " disguised executables found (";
  appendNumber(line, state.executablesFound - state.dllsFound);
  line += " EXEs and ";
  appendNumber(line, state.dllsFound);
  line += " DLLs)";
  return line;
}

// What the scan could not look at, besides the directories the walk could
// not list.
struct ScanMisses {
  NotLookedAtList places;        // files and directories, in the scan's order
  std::int64_t directories = 0;  // of them: listed as files, found to be directories
  std::int64_t onlineOnly = 0;   // candidates kept online only, never read
};

struct ScanCounts {
  std::int64_t entries = 0;
  NotLookedAtList unlisted;
  ScanMisses missed;
};

// Takes the table's entries in order: counts each, filters it, probes a
// candidate from what was fetched of it, by the scan itself or ahead of it.
// While held, what it would show (finds and progress marks) is kept, in
// order, and shown on release, so a scan that starts while the walk is
// still filling the table shows exactly what it would show after the walk's
// "OK", and logs nothing sooner.
class TableScan {
 public:
  TableScan(const Platform& platform, const RunOptions& options, ScanState& state, const FileTable& table,
            Prefetcher& prefetcher)
      : console_(platform.console),
        json_(options.json),
        state_(state),
        reader_(table.reader()),
        prefetcher_(prefetcher) {
    if (json_) missed_.places.named = kEveryPlace;
  }

  // Scans the next entry; false when the table, so far, has no more.
  bool next() {
    if (!reader_.next()) return false;
    ++entries_;
    judge(prefetcher_.take());
    return true;
  }

  void hold() { holding_ = true; }
  // What is held has a bound: a tree of nothing but finds would otherwise
  // keep every path twice.
  bool roomToHold() const { return held_.size() < kMostHeld && heldPaths_.size() < kMostHeldBytes; }
  void release() {
    holding_ = false;
    std::size_t begin = 0;
    for (const Held& held : held_) {
      if (held.what == Held::Mark) {
        console_.print("...");
      } else {
        const std::string_view path = std::string_view(heldPaths_).substr(begin, held.pathEnd - begin);
        report(static_cast<FindingKind>(held.what), path);
      }
      begin = held.pathEnd;
    }
    held_ = {};
    heldPaths_ = {};
  }
  std::int64_t entries() const { return entries_; }
  ScanMisses& missed() { return missed_; }

 private:
  struct Held {
    // A find of that kind, or a progress mark.
    enum What : std::uint8_t { Exe = std::uint8_t(FindingKind::Exe), Dll = std::uint8_t(FindingKind::Dll), Mark };
    What what;
    std::size_t pathEnd;  // in heldPaths_
  };
  static constexpr std::size_t kMostHeld = 1 << 16;
  static constexpr std::size_t kMostHeldBytes = std::size_t{4} << 20;

  void missed(const Trouble& trouble) {
    missed_.places.add([this] { return reader_.path(); }, trouble);
  }

  void judge(const Fetch& entry) {
    const std::string_view name = reader_.name();
    bool candidate = entry.candidate;
    switch (reader_.mark()) {
      case FileMark::ListedTwice:
        missed({Trouble::Kind::ListedTwice, 0});
        return;
      case FileMark::OnlineOnly:
        // Reading it would download it: named among the files not read, so
        // nobody can hide a file by having it pass for one, and counted
        // again for the notice that says why.
        candidate = isCandidate(reader_.listedSize(), name);
        if (candidate) {
          ++missed_.onlineOnly;
          missed({Trouble::Kind::OnlineOnly, 0});
        }
        break;
      case FileMark::None:
        if (entry.size == kSizeNothingThere) {
          missed(entry.trouble);
        } else if (entry.size == kSizeDirectory) {
          ++missed_.directories;
          missed({Trouble::Kind::DirectoryListedAsFile, 0});
        } else if (candidate) {
          probe(entry);
        }
        break;
    }
    if (candidate && entries_ % kProgressInterval == 0 && !json_) {
      if (holding_) {
        held_.push_back({Held::Mark, heldPaths_.size()});
      } else {
        console_.print("...");
      }
    }
  }

  // The first bytes as fetched; what the read did not deliver stays 0.
  void probe(const Fetch& entry) {
    if (entry.trouble) {
      missed(entry.trouble);
      return;
    }
    HeaderBlock block{};
    std::memcpy(block.data(), entry.header, std::min(entry.length, block.size()));
    const std::optional<FindingKind> kind = classifyHeader(block);
    if (!kind) return;
    const std::string_view path = reader_.path();
    if (holding_) {
      heldPaths_.append(path);
      held_.push_back({Held::What(*kind), heldPaths_.size()});
    } else {
      report(*kind, path);
    }
  }

  void report(FindingKind kind, std::string_view path) {
    if (!json_) {
      reportFinding(kind, path, state_, console_);
      return;
    }
    // As on the screen: the record first, confirmed once the line is out.
    if (!state_.findingLog.logFinding(kind, path)) return;
    ++state_.executablesFound;
    if (kind == FindingKind::Dll) ++state_.dllsFound;
    console_.print(jsonFind(kind, path));
    state_.findingLog.findingShown();
  }

  Console& console_;
  const bool json_;
  ScanState& state_;
  FileTable::Reader reader_;
  Prefetcher& prefetcher_;
  std::int64_t entries_ = 0;
  ScanMisses missed_;
  bool holding_ = false;
  std::vector<Held> held_;
  std::string heldPaths_;
};

// Builds the table and scans it in order. With threads fetching ahead, the
// scan already takes what they have fetched while the walk goes on, and
// never waits for them until the walk is done.
ScanCounts scanTree(const Platform& platform, const RunOptions& run, ScanState& state, const Start& start,
                    std::uint32_t timerStart) {
  ScanCounts counts;
  // Shared with the fetchers, whose slots name the table's files.
  const auto table = std::make_shared<FileTable>();
  const bool screen = !run.json;
  if (screen) platform.console.print("Loading file table... ");
  const ScanThreads* threads = platform.threads;
  // The listers as the set-up made them; the rest of the walk is this run's.
  WalkOptions walk = threads != nullptr ? threads->walk : WalkOptions{};
  walk.rules = run.walk;
  if (run.json) walk.placesNamed = kEveryPlace;
  // A large tree, or a slow disk, takes long to list: the count of files so
  // far shows that the run is alive. The console shows it on a terminal only
  // and takes it away before "OK".
  std::uint32_t lastShown = timerStart;
  std::string count;
  if (screen) {
    walk.progress = [&](std::size_t files) {
      const std::uint32_t now = platform.clock.milliseconds();
      if (now - lastShown < kProgressShownEveryMs) return;
      lastShown = now;
      count.clear();
      appendNumber(count, static_cast<std::int64_t>(files));
      platform.console.showProgress(count);
    };
  }
  // A run of one thread waits for each leased file as it comes; it
  // fetches through the platform's own source where it has one.
  PlainSource own(platform.files, {&isCandidate, kHeaderBlockSize, LeaseWait::Yes, platform.pageCache});
  FetchSource& scanSource = platform.source != nullptr ? *platform.source : own;
  unsigned fetchers = 0;
  Prefetcher::SourceFactory makeSource;
  if (threads != nullptr) {
    fetchers = threads->fetchersWhileListing > 0 ? std::min(threads->fetchersWhileListing, threads->fetchers)
                                                 : threads->fetchers;
    // A fetcher whose own source cannot be had fetches through plain calls.
    makeSource = [own = threads->makeSource, make = threads->walk.makeFiles,
                  plain = SourceOptions{&isCandidate, kHeaderBlockSize, LeaseWait::No,
                                        platform.pageCache}]() -> std::unique_ptr<FetchSource> {
      if (own) {
        if (std::unique_ptr<FetchSource> source = own()) return source;
      }
      return std::make_unique<PlainSource>(make(), plain);
    };
  }
  Prefetcher prefetcher(scanSource, makeSource, table, kHeaderBlockSize, fetchers,
                        threads != nullptr ? threads->prefetch : PrefetchOptions{});
  TableScan scan(platform, run, state, *table, prefetcher);
  // With threads fetching ahead, the scan takes what they have fetched
  // while the walk goes on; its finds wait for the walk's "OK".
  const bool ahead = prefetcher.workers() > 0;
  if (ahead) {
    scan.hold();
    walk.added = [&] {
      while (scan.roomToHold() && prefetcher.nextReady()) scan.next();
    };
  }
  counts.unlisted = buildFileTable(platform.files, start, *table, walk);
  if (screen) {
    platform.console.endProgress();
    platform.console.printLine("OK");
    platform.console.printLine("");
  }
  if (ahead) prefetcher.raiseFloor(threads->fetchers);
  scan.release();
  while (scan.next()) {
  }
  counts.entries = scan.entries();
  counts.missed = std::move(scan.missed());
  return counts;
}

std::string_view reasonWords(const Trouble& trouble, FileSystem& files, std::string& system) {
  switch (trouble.kind) {
    case Trouble::Kind::System:
      system = files.describe(trouble.code);
      return system;
    case Trouble::Kind::NotTheDirectoryListed:
      return "not the directory listed";
    case Trouble::Kind::DirectoryListedAsFile:
      return "a directory listed as a file";
    case Trouble::Kind::ListedTwice:
      return "listed twice";
    case Trouble::Kind::ListingBrokeOff:
      return "listing broke off";
    case Trouble::Kind::NotRegularFile:
      return "not a regular file";
    case Trouble::Kind::HeldByLease:
      return "held by a lease";
    case Trouble::Kind::SameIdentityAsAnother:
      return "same identity as another directory";
    case Trouble::Kind::OnlineOnly:
      return "kept online only";
    case Trouble::Kind::None:
      break;
  }
  return "an error the system did not name";
}

// What the run could not look at, for the user who would otherwise take
// the summary for the whole tree: the counts, then the first places by
// name, the walk's directories before the scan's files.
void sayWhatWasNotLookedAt(const Platform& platform, const ScanCounts& counts) {
  const std::int64_t directories = counts.unlisted.count + counts.missed.directories;
  const std::int64_t files = counts.missed.places.count - counts.missed.directories;
  if (directories != 0 || files != 0) {
    std::string line = "direvive: ";
    appendNumber(line, directories);
    line += directories == 1 ? " directory could not be listed and " : " directories could not be listed and ";
    appendNumber(line, files);
    line += files == 1 ? " file could not be read" : " files could not be read";
    line += "; finds among them are not reported";
    platform.console.printError(line);
    std::size_t named = 0;
    std::string system;
    std::string path;
    for (const NotLookedAtList* list : {&counts.unlisted, &counts.missed.places}) {
      for (const NotLookedAt& place : list->first) {
        if (named == NotLookedAtList::kNamed) break;
        ++named;
        escapeLineBreaks(place.path, path);
        line = " (";
        line += reasonWords(place.trouble, platform.files, system);
        line += ')';
        platform.console.printErrorNaming("direvive:   ", path, line);
      }
    }
    const std::int64_t total = counts.unlisted.count + counts.missed.places.count;
    if (total > static_cast<std::int64_t>(named)) {
      line = "direvive:   and ";
      appendNumber(line, total - static_cast<std::int64_t>(named));
      line += " more";
      platform.console.printError(line);
    }
  }
  if (counts.missed.onlineOnly != 0) {
    std::string line = "direvive: ";
    appendNumber(line, counts.missed.onlineOnly);
    line += counts.missed.onlineOnly == 1
                ? " file is kept online only and was not downloaded; a find in it is not reported"
                : " files are kept online only and were not downloaded; finds among them are not reported";
    platform.console.printError(line);
  }
}

// What the status says with --exit-code, once the run got to its end.
int outcomeStatus(const ScanState& state, std::int64_t notLookedAt, bool outputFailed) {
  if (outputFailed) return kStatusFailed;
  if (state.executablesFound > 0) return kStatusFound;
  if (notLookedAt > 0) return kStatusIncomplete;
  return 0;
}

}  // namespace

int runScan(const Platform& platform, const RunOptions& options) {
  Console& console = platform.console;
  ScanState state(platform.files);
  const bool screen = !options.json;
  // Whatever ends the run, the finds shown so far are in the log and the
  // terminal is as the run found it.
  platform.controlEvents.setCleanUp([&] {
    state.findingLog.endRun();
    console.restore();
  });
  struct CleanUpRemoval {
    ControlEvents& events;
    ~CleanUpRemoval() { events.setCleanUp({}); }
  } cleanUpRemoval{platform.controlEvents};

  const auto outOfMemory = [&] {
    state.findingLog.closeFindingLog();
    console.printError("direvive: out of memory");
    console.restore();
    return options.exitCode ? kStatusFailed : kStatusOutOfMemory;
  };
  // A log the user named, unlike the one in the tree, is part of what was
  // asked: without it the run does not start.
  if (options.log == RunOptions::Log::Named) {
    std::optional<std::string> refused;
    try {
      refused = state.findingLog.openNamedLog(options.logFile);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
    if (refused) {
      std::string shown;
      escapeLineBreaks(options.logFile, shown);
      console.printErrorNaming("direvive: ", shown, ": " + *refused);
      console.restore();
      return kStatusFailed;
    }
  }

  if (screen) {
    console.printLine("");
    console.printLine(kTitle);
    console.printLine(kTagline);
    console.printLine("");
    if (options.names == RunOptions::Names::Asked) {
      console.printPrompt(kPrompt);
      std::string answer;
      while (answer.empty()) answer = console.pollKey();
      state.showFullPaths = answer == kFullPathsAnswer;
    } else {
      state.showFullPaths = options.names == RunOptions::Names::Full;
    }
  }

  // The start is opened once, and the log and the walk both go through it:
  // renamed meanwhile, the directory is still the one scanned.
  Start start;
  try {
    start = platform.files.openStart();
    if (options.log == RunOptions::Log::InStart) state.findingLog.openFindingLog(start);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  if (screen) {
    // The first ends the prompt's line, since the answer is not echoed.
    console.printLine("");
    console.printLine("");
  }

  const std::uint32_t timerStart = platform.clock.milliseconds();
  ScanCounts counts;
  try {
    counts = scanTree(platform, options, state, start, timerStart);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  const std::uint32_t elapsedMs = platform.clock.milliseconds() - timerStart;
  // Online-only candidates are among the places already: their own count
  // only says why for the notice.
  const std::int64_t notLookedAt = counts.unlisted.count + counts.missed.places.count;

  state.findingLog.closeFindingLog();
  if (screen) {
    // Blanks the first columns, where progress marks may stand.
    console.printOverLine("\r   ");
    console.printLine("");
    console.printLine(firstSummaryLine(counts.entries, elapsedMs));
    console.printLine(secondSummaryLine(state));
  } else {
    std::string system;
    for (const NotLookedAtList* list : {&counts.unlisted, &counts.missed.places}) {
      for (const NotLookedAt& place : list->first) {
        console.print(jsonNotLookedAt(place.path, reasonWords(place.trouble, platform.files, system)));
      }
    }
    console.print(jsonSummary({counts.entries, state.executablesFound, state.dllsFound, notLookedAt, elapsedMs,
                               state.findingLog.everyFindLogged()}));
  }
  // On the error stream, so the output stays exactly the summary's.
  if (start.relative) {
    console.printError("direvive: the start directory has no path from here; finds are named relative to it");
  }
  // What did not get out is said once, here: a line per failed write would
  // follow every find into the same dead output.
  const std::string outputTrouble = console.outputTrouble();
  if (!outputTrouble.empty()) {
    console.printError("direvive: standard output: " + outputTrouble +
                       (state.findingLog.kept() ? "; finds are still logged" : "; finds are not logged"));
  }
  if (const ErrorLine notice = state.findingLog.troubleNotice(); !notice.empty()) {
    std::string shown;
    escapeLineBreaks(notice.name, shown);
    console.printErrorNaming(notice.lead, shown, notice.tail);
  }
  sayWhatWasNotLookedAt(platform, counts);
  if (screen && options.pause) platform.clock.delay(kClosingPauseMs);
  console.restore();
  return options.exitCode ? outcomeStatus(state, notLookedAt, !outputTrouble.empty()) : 0;
}

}  // namespace direvive
