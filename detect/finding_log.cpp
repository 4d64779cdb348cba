#include "detect/finding_log.h"

#include <cstring>
#include <string>

namespace direvive {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = ": ";

}  // namespace

std::string_view kindText(FindingKind kind) { return kind == FindingKind::Dll ? "DLL" : "EXE"; }

void FindingLog::openFindingLog() {
  std::lock_guard lock(mutex_);
  if (file_.valid()) return;
  file_ = files_.openLog(kLogFileName);
  waiting_ = 0;
}

bool FindingLog::isOpen() {
  std::lock_guard lock(mutex_);
  return file_.valid();
}

// A record goes into the buffer as one piece, so every write the log makes
// holds whole records only and a failed write loses whole records.
void FindingLog::logFinding(const Hold&, FindingKind kind, std::string_view fullPath) {
  if (!file_.valid()) return;
  const std::string_view pieces[] = {kindText(kind), kSeparator, fullPath, kLineEnd};
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  if (length >= kBufferSize - waiting_) writeWaiting();
  // A path longer than the buffer (possible beyond the classic path limit)
  // goes straight to the file.
  if (length >= kBufferSize) {
    std::string record;
    record.reserve(length);
    for (std::string_view piece : pieces) record += piece;
    files_.appendLog(file_, record);
    return;
  }
  for (std::string_view piece : pieces) {
    std::memcpy(buffer_ + waiting_, piece.data(), piece.size());
    waiting_ += piece.size();
  }
}

void FindingLog::closeFindingLog() {
  std::lock_guard lock(mutex_);
  if (!file_.valid()) return;
  writeWaiting();
  files_.closeLog(file_);
  file_ = FileHandle{};
}

// A failed write drops its records and the buffer empties all the same:
// the run goes on without a word, as it would with no log.
void FindingLog::writeWaiting() {
  if (waiting_ == 0) return;
  files_.appendLog(file_, std::string_view(buffer_, waiting_));
  waiting_ = 0;
}

}  // namespace direvive
