#include "detect/finding_log.h"

#include <cstring>

namespace direvive {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = ": ";

}  // namespace

std::string_view kindText(FindingKind kind) { return kind == FindingKind::Dll ? "DLL" : "EXE"; }

void FindingLog::openFindingLog() {
  std::lock_guard lock(mutex_);
  if (file_.valid() || ended_) return;
  file_ = files_.openLog(kLogFileName);
  waiting_ = confirmed_ = 0;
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
  const std::string_view pieces[] = {kindText(kind), kSeparator, fullPath, kLineEnd};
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
  return true;
}

void FindingLog::findingShown() {
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    pending_ = false;
    confirmed_ = waiting_;
    if (!pendingLong_.empty() && file_.valid()) {
      files_.appendLog(file_, pendingLong_);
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
  shown_.wait_for(lock, patience_, [this] { return !pending_; });
  ended_ = true;
  close(lock);
}

// A record still pending here belongs to a line that never got out.
void FindingLog::close(std::unique_lock<std::mutex>&) {
  waiting_ = confirmed_;
  pendingLong_.clear();
  pending_ = false;
  if (!file_.valid()) return;
  writeConfirmed();
  files_.closeLog(file_);
  file_ = FileHandle{};
}

// Writes the confirmed records. A failed write drops them and the buffer
// empties all the same: the run goes on without a word, as without a log.
void FindingLog::writeConfirmed() {
  if (confirmed_ > 0) files_.appendLog(file_, std::string_view(buffer_, confirmed_));
  std::memmove(buffer_, buffer_ + confirmed_, waiting_ - confirmed_);
  waiting_ -= confirmed_;
  confirmed_ = 0;
}

}  // namespace direvive
