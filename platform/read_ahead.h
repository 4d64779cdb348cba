// A file system that looks ahead: while the scan asks, one path at a time,
// for sizes and first bytes, a few threads fetch those of the paths it will
// ask about next, and the scan's own calls are answered from what they
// fetched. Everything else goes straight to the serial file system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

class ReadAheadFileSystem final : public FileSystem {
 public:
  using Factory = std::function<std::unique_ptr<FileSystem>()>;

  // `makeSerial` builds the main file system and one more for each worker,
  // so no two threads share one. At most `window` paths are fetched ahead,
  // and at most one file per worker is open at once.
  ReadAheadFileSystem(const Factory& makeSerial, unsigned workers, std::size_t window);
  ~ReadAheadFileSystem() override;

  std::string currentDirectory() override { return serial_->currentDirectory(); }
  EnumerationStart beginEnumeration(std::string_view directory) override {
    return serial_->beginEnumeration(directory);
  }
  bool nextEntry(Enumeration enumeration) override { return serial_->nextEntry(enumeration); }
  std::string_view entryName(Enumeration enumeration) override { return serial_->entryName(enumeration); }
  EntryKind entryKind(Enumeration enumeration) override { return serial_->entryKind(enumeration); }
  void finishEnumeration(Enumeration enumeration) override { serial_->finishEnumeration(enumeration); }
  FileHandle openLog(std::string_view name) override { return serial_->openLog(name); }
  bool appendLog(FileHandle log, std::string_view records) override { return serial_->appendLog(log, records); }
  void closeLog(FileHandle log) override { serial_->closeLog(log); }

  std::int64_t fileSize(std::string_view path) override;
  FileHandle openForReading(std::string_view path) override;
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override;
  void close(FileHandle file) override;
  void expect(UpcomingPaths* upcoming, WillRead willRead, std::size_t headerSize) override;

 private:
  enum : int { kQueued, kWorking, kDone };
  struct Slot {
    std::string path;
    std::atomic<int> state{kQueued};
    std::int64_t size = kSizeNothingThere;
    bool opened = false;     // the worker opened and read it
    bool tried = false;      // the worker tried to open it
    std::size_t length = 0;  // bytes the read delivered
    std::vector<unsigned char> header;
  };

  Slot& slot(std::uint64_t index) { return slots_[index % slots_.size()]; }
  void work(FileSystem& files);
  void fetch(FileSystem& files, Slot& slot);
  // The slot holding `path` when it is the one the scan is at, done.
  Slot* answered(std::string_view path);
  void refill();
  void endHint();

  std::unique_ptr<FileSystem> serial_;
  std::vector<std::unique_ptr<FileSystem>> workerFiles_;
  std::vector<Slot> slots_;

  // Set by expect on the scan's thread before the workers see any slot.
  UpcomingPaths* upcoming_ = nullptr;
  WillRead willRead_ = nullptr;
  std::size_t headerSize_ = 0;

  // The ring: [head_, tail_) are handed out in order, [head_, next_) have
  // been taken by workers. Only the scan's thread moves head_ and tail_.
  std::mutex mutex_;  // guards next_, tail_, stop_
  std::condition_variable queued_;
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t tail_ = 0;
  bool stop_ = false;
  // Whether the scan has been given the head slot's size already: its next
  // call about another path moves on.
  bool atHead_ = false;
  bool readingHead_ = false;

  std::vector<std::thread> workers_;
};

}  // namespace direvive
