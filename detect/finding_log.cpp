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
  if (file_.valid()) return;
  const LogOpening opening = files_.openLog(kLogFileName);
  file_ = opening.file;
  fileSize_ = opening.size;
  waiting_ = 0;
}

bool FindingLog::isOpen() {
  std::lock_guard lock(mutex_);
  return file_.valid();
}

// A record goes into the buffer as one piece, so every write the log makes
// holds whole records only and a failed write can be taken back whole.
void FindingLog::logFinding(const Hold&, FindingKind kind, std::string_view fullPath) {
  if (!file_.valid()) return;
  const std::string_view pieces[] = {kindText(kind), kSeparator, fullPath, kLineEnd};
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  if (length >= kBufferSize - waiting_) writeWaiting();
  // A path longer than the buffer (possible beyond the classic path limit)
  // goes straight to the file.
  if (length >= kBufferSize) {
    writeRecord(pieces);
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

void FindingLog::writeWaiting() {
  if (waiting_ == 0) return;
  const std::string_view pieces[] = {std::string_view(buffer_, waiting_)};
  writeRecord(pieces);
  waiting_ = 0;
}

template <std::size_t N>
void FindingLog::writeRecord(const std::string_view (&pieces)[N]) {
  const std::uint64_t sizeBefore = fileSize_;
  for (std::string_view piece : pieces) {
    if (!writeAll(piece)) {
      if (fileSize_ != sizeBefore) files_.truncateLog(file_, sizeBefore);
      fileSize_ = sizeBefore;
      return;
    }
  }
}

// A short write is followed by another for the rest; only a write that
// takes nothing counts as failed.
bool FindingLog::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t written = files_.writeLog(file_, bytes);
    if (written == 0) return false;
    fileSize_ += written;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace direvive
