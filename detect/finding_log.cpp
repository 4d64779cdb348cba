#include "detect/finding_log.h"

#include <charconv>
#include <cstring>

#include "detect/candidate.h"
#include "detect/shown_name.h"
#include "platform/patient_mutex.h"

namespace direvive {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = ": ";

std::string_view reasonText(const LogTrouble& trouble) {
  switch (trouble.reason) {
    case LogTrouble::Reason::HeldByAnotherRun:
      return "held by another run";
    case LogTrouble::Reason::SymbolicLink:
      return "a symbolic link";
    case LogTrouble::Reason::NotRegularFile:
      return "not a regular file";
    case LogTrouble::Reason::OtherHardLinks:
      return "has other hard links";
    case LogTrouble::Reason::BeginsLikeExecutable:
      return "begins like an executable";
    case LogTrouble::Reason::System:
      return trouble.systemText.empty() ? std::string_view("an error the system did not name")
                                        : std::string_view(trouble.systemText);
    case LogTrouble::Reason::None:
      break;
  }
  return {};
}

}  // namespace

std::string_view kindText(FindingKind kind) { return kind == FindingKind::Dll ? "DLL" : "EXE"; }

void FindingLog::openFindingLog(const Start& start) {
  std::lock_guard lock(mutex_);
  if (file_.valid() || ended_) return;
  if (start.place == nullptr) {
    notKept_ = {LogTrouble::Reason::System, files_.describe(start.trouble.code)};
    return;
  }
  take(files_.openLog(start.place, kLogFileName));
}

std::optional<std::string> FindingLog::openNamedLog(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (file_.valid() || ended_) return std::nullopt;
  name_ = path;
  take(files_.openLog(nullptr, path));
  if (!notKept_) return std::nullopt;
  return std::string(reasonText(notKept_));
}

void FindingLog::take(LogOpening opening) {
  // An executable under the log's name is no log: it is inspected like
  // any other file, and nothing is appended to it.
  if (opening.file.valid()) {
    char first[kSignature.size()] = {};
    std::int32_t error = 0;
    const std::size_t got =
        files_.readStart(opening.file, reinterpret_cast<unsigned char*>(first), sizeof first, error, CacheUse::Plain);
    if (got != kReadFailed && beginsLikeExecutable(std::string_view(first, got))) {
      files_.closeLog(opening.file);
      opening = {FileHandle{}, {LogTrouble::Reason::BeginsLikeExecutable, {}}};
    }
  }
  file_ = opening.file;
  kept_ = kept_ || file_.valid();
  notKept_ = file_.valid() ? LogTrouble{} : std::move(opening.trouble);
  waiting_ = confirmed_ = 0;
  waitingRecords_ = confirmedRecords_ = 0;
}

bool FindingLog::isOpen() {
  std::lock_guard lock(mutex_);
  return file_.valid();
}

// A record goes into the buffer as one piece, so every write the log makes
// holds whole records only and a failed write loses whole records.
bool FindingLog::logFinding(FindingKind kind, std::string_view fullPath) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  pending_ = true;
  if (!file_.valid()) return true;
  escapeLineBreaks(fullPath, escaped_);
  const std::string_view pieces[] = {kindText(kind), kSeparator, escaped_, kLineEnd};
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  if (length >= kBufferSize - waiting_) writeConfirmed();
  // A path longer than the buffer (possible beyond the classic path limit)
  // goes straight to the file once its line is out.
  if (length >= kBufferSize) {
    pendingLong_.clear();
    for (std::string_view piece : pieces) pendingLong_ += piece;
    return true;
  }
  for (std::string_view piece : pieces) {
    std::memcpy(buffer_ + waiting_, piece.data(), piece.size());
    waiting_ += piece.size();
  }
  ++waitingRecords_;
  return true;
}

void FindingLog::findingShown() {
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    pending_ = false;
    confirmed_ = waiting_;
    confirmedRecords_ = waitingRecords_;
    if (!pendingLong_.empty() && file_.valid()) {
      append(pendingLong_, 1);
      pendingLong_.clear();
    }
  }
  shown_.notify_all();
}

void FindingLog::closeFindingLog() {
  std::unique_lock lock(mutex_);
  close(lock);
}

void FindingLog::endRun() {
  std::unique_lock lock(mutex_);
  waitWithin(lock, shown_, patience_, [this] { return !pending_; });
  ended_ = true;
  close(lock);
}

bool FindingLog::everyFindLogged() {
  std::lock_guard lock(mutex_);
  return kept_ && !notKept_ && recordsNotWritten_ == 0;
}

bool FindingLog::kept() {
  std::lock_guard lock(mutex_);
  return kept_;
}

ErrorLine FindingLog::troubleNotice() {
  std::lock_guard lock(mutex_);
  ErrorLine line{"direvive: ", name_, {}};
  if (notKept_) {
    line.tail = " not kept (";
    line.tail += reasonText(notKept_);
    line.tail += "); finds are shown but not logged";
    return line;
  }
  if (recordsNotWritten_ == 0) return {};
  char digits[24];
  line.tail = ": ";
  line.tail.append(digits, std::to_chars(digits, digits + sizeof digits, recordsNotWritten_).ptr);
  line.tail += recordsNotWritten_ == 1 ? " record not written (" : " records not written (";
  line.tail += reasonText(writeTrouble_);
  line.tail += ')';
  return line;
}

// A record still pending here belongs to a line that never got out.
void FindingLog::close(std::unique_lock<std::mutex>&) {
  waiting_ = confirmed_;
  waitingRecords_ = confirmedRecords_;
  pendingLong_.clear();
  pending_ = false;
  if (!file_.valid()) return;
  writeConfirmed();
  files_.closeLog(file_);
  file_ = FileHandle{};
}

// Writes the confirmed records. A failed write drops them and the buffer
// empties all the same; the records are counted for the closing notice.
void FindingLog::writeConfirmed() {
  if (confirmed_ > 0) append(std::string_view(buffer_, confirmed_), confirmedRecords_);
  std::memmove(buffer_, buffer_ + confirmed_, waiting_ - confirmed_);
  waiting_ -= confirmed_;
  waitingRecords_ -= confirmedRecords_;
  confirmed_ = 0;
  confirmedRecords_ = 0;
}

void FindingLog::append(std::string_view records, std::int64_t count) {
  LogTrouble trouble = files_.appendLog(file_, records);
  if (!trouble) return;
  recordsNotWritten_ += count;
  writeTrouble_ = std::move(trouble);
}

}  // namespace direvive
