#include "app/scan_driver.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/titles.h"
#include "detect/header_probe.h"
#include "detect/scan_state.h"
#include "prefetch/prefetcher.h"
#include "table/file_table.h"

namespace direvive {
namespace {

// Both bounds are exclusive; 20012, not 20000, is the tool's own choice.
constexpr std::int64_t kMinCandidateSizeExclusive = 20012;
constexpr std::int64_t kMaxCandidateSizeExclusive = std::int64_t{1} << 24;
constexpr std::string_view kExcludedExtensions[] = {".exe", ".dll", ".sys", ".cpl"};
constexpr std::int64_t kProgressInterval = 350;
// A few times a second: often enough to look alive, seldom enough to cost
// nothing.
constexpr std::uint32_t kProgressShownEveryMs = 250;

constexpr std::string_view kPrompt = "Bare filenames (y/n): ";
constexpr std::string_view kFullPathsAnswer = "n";

// The last four bytes of the path, ASCII lower-cased: no other byte can
// match an excluded extension.
bool hasExcludedExtension(std::string_view path) {
  const std::string_view tail = path.substr(path.size() < 4 ? 0 : path.size() - 4);
  char lowered[4];
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view ext(lowered, tail.size());
  for (std::string_view excluded : kExcludedExtensions) {
    if (ext == excluded) return true;
  }
  return false;
}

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

struct ScanCounts {
  std::int64_t entries = 0;
  std::int64_t directoriesNotListed = 0;
};

// Takes the table's entries in order: counts each, filters it, probes a
// candidate. While held, what it would show (finds and progress marks) is
// kept, in order, and shown on release, so a scan that starts while the
// walk is still filling the table shows exactly what it would show after
// the walk's "OK", and logs nothing sooner.
class TableScan {
 public:
  TableScan(const Platform& platform, ScanState& state, const FileTable& table, FileSystem& files)
      : console_(platform.console), state_(state), reader_(table.reader()), files_(files) {}

  // Scans the next entry; false when the table, so far, has no more.
  bool next() {
    if (!reader_.next()) return false;
    ++entries_;
    const std::string_view path = reader_.path();
    // Through the directory the walk listed, and no other that took its
    // place since.
    const ListedDirectory directory = reader_.directory();
    const std::int64_t size = files_.fileSize(path, directory);
    if (size == kSizeNothingThere) ++state_.filesNotRead;
    if (!isCandidate(size, path)) return true;
    if (const std::optional<FindingKind> kind = probeFile(path, state_, files_, directory)) {
      if (holding_) {
        heldPaths_.append(path);
        held_.push_back({Held::What(*kind), heldPaths_.size()});
      } else {
        reportFinding(*kind, path, state_, console_);
      }
    }
    if (entries_ % kProgressInterval == 0) {
      if (holding_) {
        held_.push_back({Held::Mark, heldPaths_.size()});
      } else {
        console_.print("...");
      }
    }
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
        reportFinding(static_cast<FindingKind>(held.what), path, state_, console_);
      }
      begin = held.pathEnd;
    }
    held_ = {};
    heldPaths_ = {};
  }
  std::int64_t entries() const { return entries_; }

 private:
  struct Held {
    // A find of that kind, or a progress mark.
    enum What : std::uint8_t { Exe = std::uint8_t(FindingKind::Exe), Dll = std::uint8_t(FindingKind::Dll), Mark };
    What what;
    std::size_t pathEnd;  // in heldPaths_
  };
  static constexpr std::size_t kMostHeld = 1 << 16;
  static constexpr std::size_t kMostHeldBytes = std::size_t{4} << 20;

  Console& console_;
  ScanState& state_;
  FileTable::Reader reader_;
  FileSystem& files_;
  std::int64_t entries_ = 0;
  bool holding_ = false;
  std::vector<Held> held_;
  std::string heldPaths_;
};

// Builds the table and scans it in order. With threads fetching ahead, the
// scan already takes what they have fetched while the walk goes on, and
// never waits for them until the walk is done.
ScanCounts scanTree(const Platform& platform, ScanState& state, std::uint32_t timerStart) {
  ScanCounts counts;
  FileTable table;
  platform.console.print("Loading file table... ");
  WalkOptions walk;
  // A large tree, or a slow disk, takes long to list: the count of files so
  // far shows that the run is alive. The console shows it on a terminal only
  // and takes it away before "OK".
  std::uint32_t lastShown = timerStart;
  std::string count;
  walk.progress = [&](std::size_t files) {
    const std::uint32_t now = platform.clock.milliseconds();
    if (now - lastShown < kProgressShownEveryMs) return;
    lastShown = now;
    count.clear();
    appendNumber(count, static_cast<std::int64_t>(files));
    platform.console.showProgress(count);
  };
  // Sizes and first bytes come from the prefetcher, in the table's order;
  // the log stays with the run's own file system.
  std::optional<Prefetcher> ahead;
  if (platform.parallel != nullptr) {
    walk.makeFiles = platform.parallel->makeFiles;
    walk.listers = platform.parallel->listers;
    if (platform.parallel->fetchers > 0) {
      const unsigned whileListing = platform.parallel->fetchersWhileListing;
      ahead.emplace(platform.files, platform.parallel->makeFiles, table.reader(), &isCandidate, kHeaderBlockSize,
                    whileListing > 0 ? std::min(whileListing, platform.parallel->fetchers) : platform.parallel->fetchers,
                    platform.parallel->window,
                    PrefetchGrowth{platform.parallel->fetchClock, platform.parallel->mostFetchers});
    }
  }
  TableScan scan(platform, state, table, ahead ? *ahead : platform.files);
  if (ahead) {
    scan.hold();
    walk.added = [&] {
      while (scan.roomToHold() && ahead->nextFetched()) scan.next();
    };
  }
  counts.directoriesNotListed = buildFileTable(platform.files, platform.files.currentDirectory(), table, walk);
  platform.console.endProgress();
  platform.console.printLine("OK");
  platform.console.printLine("");
  if (ahead) ahead->atLeast(platform.parallel->fetchers);
  scan.release();
  while (scan.next()) {
  }
  counts.entries = scan.entries();
  return counts;
}

// What the run could not look at, for the user who would otherwise take
// the summary for the whole tree.
std::string notLookedAtNotice(std::int64_t directories, std::int64_t files) {
  std::string line = "direvive: ";
  appendNumber(line, directories);
  // Plural whatever the count, as in the summary lines.
  line += " directories could not be listed and ";
  appendNumber(line, files);
  line += " files could not be read; finds among them are not reported";
  return line;
}

}  // namespace

bool isCandidate(std::int64_t size, std::string_view path) {
  return size > kMinCandidateSizeExclusive && size < kMaxCandidateSizeExclusive && !hasExcludedExtension(path);
}

int runScan(const Platform& platform) {
  Console& console = platform.console;
  ScanState state(platform.files);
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

  console.printLine("");
  console.printLine(kTitle);
  console.printLine(kTagline);
  console.printLine("");
  console.printPrompt(kPrompt);
  std::string answer;
  while (answer.empty()) answer = console.pollKey();
  state.showFullPaths = answer == kFullPathsAnswer;

  state.findingLog.openFindingLog();
  // The first ends the prompt's line, since the answer is not echoed.
  console.printLine("");
  console.printLine("");

  const std::uint32_t timerStart = platform.clock.milliseconds();
  ScanCounts counts;
  try {
    counts = scanTree(platform, state, timerStart);
  } catch (const std::bad_alloc&) {
    state.findingLog.closeFindingLog();
    console.printError("direvive: out of memory");
    console.restore();
    return 1;
  }
  const std::uint32_t elapsedMs = platform.clock.milliseconds() - timerStart;

  // Blanks the first columns, where progress marks may stand.
  console.printOverLine("\r   ");
  console.printLine("");
  console.printLine(firstSummaryLine(counts.entries, elapsedMs));
  console.printLine(secondSummaryLine(state));
  state.findingLog.closeFindingLog();
  // On the error stream, so the output stays exactly the summary's.
  if (const std::string notice = state.findingLog.troubleNotice(); !notice.empty()) console.printError(notice);
  if (counts.directoriesNotListed != 0 || state.filesNotRead != 0) {
    console.printError(notLookedAtNotice(counts.directoriesNotListed, state.filesNotRead));
  }
  platform.clock.delay(kClosingPauseMs);
  console.restore();
  return 0;
}

}  // namespace direvive
