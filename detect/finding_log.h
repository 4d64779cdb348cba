// The finding log: one record per find, appended to "Direvive.log" in the
// current directory through a 4096-byte buffer. Which finds there are is the
// probe's business.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "detect/shown_name.h"
#include "platform/file_system.h"

namespace direvive {

enum class FindingKind { Exe, Dll };

// "EXE" or "DLL": the label on the console and in the log.
std::string_view kindText(FindingKind kind);

inline constexpr std::string_view kLogFileName = "Direvive.log";

// Every find whose report line got out is in the file, whatever ends the
// run, and no record is there for a line that did not get out. A record is
// therefore buffered before its line is written and confirmed after it, and
// the control-event clean-up, which may come at any moment from another
// thread, waits a little for a line being written instead of racing it.
class FindingLog {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // How long the clean-up waits for a report line being written. A line
  // still not out by then is stuck in an output nobody reads.
  static constexpr std::chrono::milliseconds kDefaultPatience{500};

  explicit FindingLog(FileSystem& files, std::chrono::milliseconds patience = kDefaultPatience)
      : files_(files), patience_(patience) {}
  FindingLog(const FindingLog&) = delete;
  FindingLog& operator=(const FindingLog&) = delete;

  // In the start directory, as the run holds it. When the log cannot be
  // had, the run goes on without it and the calls below write nothing.
  void openFindingLog(const Start& start);
  // The file `path` names (relative to the directory the command was run
  // in), by the same rules: nothing when it is open, else why not, in the
  // words of the notice. The notices name it by `path`.
  std::optional<std::string> openNamedLog(const std::string& path);
  // Buffers the record of a find that is about to be reported; it counts
  // once findingShown() says its line is out. False once the run is ending:
  // the find is then not to be reported at all.
  bool logFinding(FindingKind kind, std::string_view fullPath);
  void findingShown();
  // Writes what waits and closes the log.
  void closeFindingLog();
  // The control-event clean-up: closes like closeFindingLog, and from then
  // on no find is reported.
  void endRun();

  bool isOpen();
  // Whether a log was open and every find shown is in it: meant for after
  // closeFindingLog.
  bool everyFindLogged();
  // Whether a log was ever open.
  bool kept();

  // The line that tells the user the log was not kept, or that records
  // could not be written to it, and why; empty when all went into the log.
  // Meant for after closeFindingLog.
  ErrorLine troubleNotice();

 private:
  void take(LogOpening opening);
  void writeConfirmed();
  void append(std::string_view records, std::int64_t count);
  void close(std::unique_lock<std::mutex>& lock);

  FileSystem& files_;
  const std::chrono::milliseconds patience_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable shown_;
  FileHandle file_;
  bool ended_ = false;
  bool pending_ = false;
  std::size_t waiting_ = 0;      // bytes in the buffer, the pending record's included
  std::size_t confirmed_ = 0;    // of those, the bytes of records whose lines are out
  std::int64_t waitingRecords_ = 0;
  std::int64_t confirmedRecords_ = 0;
  std::string pendingLong_;      // a pending record too long for the buffer
  std::string escaped_;          // the path being recorded, line breaks shown as escapes
  std::string name_{kLogFileName};
  bool kept_ = false;  // a log was open
  LogTrouble notKept_;
  LogTrouble writeTrouble_;      // the latest failed write's
  std::int64_t recordsNotWritten_ = 0;
  char buffer_[kBufferSize];
};

}  // namespace direvive
