// Threads that list directories for the walk, each into a record of exactly
// what the file system gave. What the entries mean (".", "..", links, the
// order of the table) is the walk's: the pool only lists what it is asked.
//
// Who waits for whom (one mutex, two condition variables):
//
//   walk thread --request()--> [requests, a stack] --pop--> worker
//   walk thread <--take()----- [records listed or being listed] <-- worker
//
// A worker waits on `work_` while there is nothing to pop or too many
// records are held; the walk waits on `listed_` only for a record a worker
// is listing at that moment. A record nobody has started is withdrawn and
// listed by the walk itself, so the walk never waits for an idle pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

// One enumeration as the file system gave it: the start, every entry in
// order, and whether the listing reached its end.
struct DirectoryListing {
  struct Entry {
    std::uint32_t end;  // one past the name's last byte in `names`
    EntryKind kind;
  };
  Listing listing = Listing::Failed;
  DirectoryIdentity identity;
  bool complete = true;
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : entries[index - 1].end;
    return std::string_view(names).substr(begin, entries[index].end - begin);
  }
};

// Lists `directory` into `out`. Once its identity is known, `wanted` may
// say the entries are not needed: they are then not read.
template <class Wanted>
void listDirectory(FileSystem& files, std::string_view directory, DirectoryListing& out, Wanted&& wanted) {
  out.names.clear();
  out.entries.clear();
  out.complete = true;
  const EnumerationStart start = files.beginEnumeration(directory);
  out.listing = start.listing;
  out.identity = start.identity;
  if (start.listing == Listing::Failed) return;
  if (wanted(start.identity)) {
    while (files.nextEntry(start.enumeration)) {
      out.names.append(files.entryName(start.enumeration));
      out.entries.push_back({static_cast<std::uint32_t>(out.names.size()), files.entryKind(start.enumeration)});
    }
  }
  out.complete = files.finishEnumeration(start.enumeration);
}

class ListingPool {
 public:
  using Factory = std::function<std::unique_ptr<FileSystem>()>;
  using Key = std::uint32_t;

  // Each worker lists through a file system of its own from `makeFiles`. At
  // most `recordsHeld` records are being made or wait to be taken, and the
  // queued requests' paths hold at most `queuedBytes` bytes.
  ListingPool(const Factory& makeFiles, unsigned workers, std::size_t recordsHeld = 64,
              std::size_t queuedBytes = std::size_t{4} << 20);
  ~ListingPool();
  ListingPool(const ListingPool&) = delete;
  ListingPool& operator=(const ListingPool&) = delete;

  // Queues directories (paths ending in the separator) under their keys;
  // the last one given is listed first, and later calls come before
  // earlier ones. All are queued or, when the queue is full, none.
  struct Request {
    Key key;
    std::string path;
  };
  bool request(std::vector<Request>& requests);

  // The record of a key that was requested: the one a worker made, waited
  // for while a worker makes it, or nullptr when no worker started it (the
  // request is withdrawn; the caller lists the directory itself).
  std::unique_ptr<DirectoryListing> take(Key key);
  // Gives a taken record back, so its buffers are reused.
  void giveBack(std::unique_ptr<DirectoryListing> record);

 private:
  struct Held {
    Key key;
    bool done;
    std::unique_ptr<DirectoryListing> record;
  };

  void work(FileSystem& files);

  std::vector<std::unique_ptr<FileSystem>> workerFiles_;
  const std::size_t recordsHeld_;
  const std::size_t queuedBytes_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable listed_;
  std::vector<Request> queued_;  // a stack: the back is listed first
  std::size_t queuedPathBytes_ = 0;
  std::vector<Held> held_;
  std::vector<std::unique_ptr<DirectoryListing>> spare_;
  unsigned idle_ = 0;
  bool walkWaits_ = false;
  bool stop_ = false;

  std::vector<std::thread> workers_;
};

}  // namespace direvive
