// A file system that looks ahead: while the scan asks, one path at a time,
// for sizes and first bytes, a few threads fetch those of the paths it will
// ask about next, and the scan's own calls are answered from what they
// fetched. While the table is built, the same threads list the directories
// the walk will enumerate next. The log goes straight to the serial file
// system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

class ReadAheadFileSystem final : public FileSystem {
 public:
  using Factory = std::function<std::unique_ptr<FileSystem>()>;

  // `makeSerial` builds the main file system and one more for each worker,
  // so no two threads share one. At most `window` paths are fetched ahead,
  // at most `listingsAhead` directories are listed ahead, and at most one
  // file or directory per worker is open at once.
  ReadAheadFileSystem(const Factory& makeSerial, unsigned workers, std::size_t window,
                      std::size_t listingsAhead = 64);
  ~ReadAheadFileSystem() override;

  std::string currentDirectory() override { return serial_->currentDirectory(); }
  EnumerationStart beginEnumeration(std::string_view directory) override;
  bool nextEntry(Enumeration enumeration) override;
  std::string_view entryName(Enumeration enumeration) override;
  EntryKind entryKind(Enumeration enumeration) override;
  bool finishEnumeration(Enumeration enumeration) override;
  LogOpening openLog(std::string_view name) override { return serial_->openLog(name); }
  LogTrouble appendLog(FileHandle log, std::string_view records) override { return serial_->appendLog(log, records); }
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

  // A directory the walk will enumerate, listed ahead: the start and every
  // entry as the serial file system gave them.
  struct Listed {
    enum State { Queued, Working, Done, TooLarge } state = Queued;
    std::uint32_t parent;  // lineage node of the directory it is in
    std::string order;     // its place in the walk's order, see toList_
    EnumerationStart start;
    bool complete = true;  // the listing reached its end
    std::string names;
    struct Entry {
      std::uint32_t offset;
      std::uint32_t length;
      EntryKind kind;
    };
    std::vector<Entry> entries;
  };
  // A directory the walk entered, for telling a link back up: the walk
  // does not enter such a directory, so neither are its subdirectories
  // listed ahead.
  struct Lineage {
    DirectoryIdentity identity;
    std::uint32_t parent;
  };
  // An enumeration the walk reads from a listing made ahead.
  struct Served {
    std::unique_ptr<Listed> listed;
    std::size_t next = 0;  // one past the current entry
  };
  // An enumeration the walk reads from the serial file system: the
  // subdirectories it sees are then listed ahead.
  struct Recorded {
    std::intptr_t id = -1;  // the serial enumeration; -1 for a free record
    std::string path;
    std::uint32_t parent;
    std::string order;
    DirectoryIdentity identity;
    std::vector<std::string> subdirectories;
  };

  Slot& slot(std::uint64_t index) { return slots_[index % slots_.size()]; }
  void work(FileSystem& files);
  void listQueued(FileSystem& files, std::unique_lock<std::mutex>& lock);
  std::unique_lock<std::mutex> lockSoon();
  // Fills `listed` off the lock; the state it should take is returned.
  Listed::State listAhead(FileSystem& files, const std::string& path, Listed& listed,
                          std::vector<std::string>& subdirectories);
  // Under mutex_: queues `subdirectories` of the directory at `path`, unless
  // that directory is one of its own ancestors.
  void queueBelow(std::string_view path, std::string_view order, std::uint32_t parent,
                  const DirectoryIdentity& identity, std::vector<std::string>& subdirectories);
  bool listingWanted() const;
  void wakeListers();
  Served* served(Enumeration enumeration);
  // The record of a serial enumeration, or with the invalid one a free record.
  Recorded* recording(Enumeration enumeration);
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

  // Listing ahead, all under mutex_. listings_ holds the directories queued
  // for listing or listed, by path; toList_ the queued paths by their place
  // in the walk's order: a directory's order is its parent's followed by
  // its position among the parent's subdirectories, four bytes big-endian,
  // so comparing orders as strings compares places in the walk, and
  // workers always list the first queued directory the walk will reach.
  const std::size_t listingsAhead_;
  std::unordered_map<std::string, std::unique_ptr<Listed>> listings_;
  std::multimap<std::string, std::string> toList_;
  std::size_t listedAhead_ = 0;  // listings being made or made, not yet taken
  unsigned listing_ = 0;         // workers listing now
  std::vector<Lineage> lineage_;
  std::condition_variable listed_;
  // The scan's thread only.
  std::vector<Served> served_;
  std::vector<Recorded> recorded_;

  std::vector<std::thread> workers_;
};

}  // namespace direvive
