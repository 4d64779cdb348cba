// The finding log: one record per find, appended to "Direvive.log" in the
// current directory through a 4096-byte buffer. Which finds there are is the
// probe's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/file_system.h"

namespace direvive {

enum class FindingKind { Exe, Dll };

// "EXE" or "DLL": the label on the console and in the log.
std::string_view kindText(FindingKind kind);

inline constexpr std::string_view kLogFileName = "Direvive.log";

class FindingLog {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit FindingLog(FileSystem& files) : files_(files) {}
  FindingLog(const FindingLog&) = delete;
  FindingLog& operator=(const FindingLog&) = delete;

  // Proof that the log's lock is held. The probe holds it from before its
  // report line until the record is buffered: the control-event clean-up
  // takes the same lock, so it can never fall between a line on the screen
  // and its record, and no report line follows the clean-up.
  class Hold {
   public:
    explicit Hold(std::mutex& mutex) : lock_(mutex) {}

   private:
    std::unique_lock<std::mutex> lock_;
  };
  [[nodiscard]] Hold hold() { return Hold(mutex_); }

  // When the log cannot be had, the run goes on without it and the two
  // calls below do nothing.
  void openFindingLog();
  void logFinding(const Hold& hold, FindingKind kind, std::string_view fullPath);
  // Writes what waits and closes. Also the control-event clean-up, from
  // another thread; whichever comes second finds nothing left to do.
  void closeFindingLog();

  bool isOpen();

 private:
  void writeWaiting();

  FileSystem& files_;
  std::mutex mutex_;  // guards everything below
  FileHandle file_;
  std::size_t waiting_ = 0;
  char buffer_[kBufferSize];
};

}  // namespace direvive
