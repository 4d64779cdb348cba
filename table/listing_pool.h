// Threads that list directories for the walk, each into a record of exactly
// what the file system gave. What the entries mean (links, the order of the
// table, which directories are entered) is the walk's: the pool lists what
// it is asked, and below each listing it made, the subdirectories the walk's
// predicate names, so the listing runs ahead of a walk that goes deep.
//
// Who waits for whom (one mutex, two condition variables):
//
//   walk thread --request()/drop()--> [requests, in the walk's order] --pop--> worker
//   walk thread <--take()------------ [records listed or being listed] <-- worker
//                                      worker --its subdirectories--> [requests]
//
// A worker waits on `work_` while there is nothing to pop or too many
// records are held; the walk waits on `listed_` only for a record a worker
// is listing at that moment. A record nobody has started is withdrawn and
// listed by the walk itself, so the walk never waits for an idle pool.
// Workers take the request that comes first in the walk's order (each
// carries its place in the walk), so the records held are the next ones the
// walk needs, however deep; what the walk leaves out it drops, with
// everything queued or listed below it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
  // Set by the pool: its walked subdirectories, in order, were queued
  // under the keys [firstChild, firstChild + children); none when 0.
  std::uint64_t firstChild = 0;
  std::uint32_t children = 0;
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
void listDirectory(FileSystem& files, std::string_view directory, const ListedDirectory& parent, DirectoryListing& out,
                   Wanted&& wanted) {
  out.names.clear();
  out.entries.clear();
  out.complete = true;
  const EnumerationStart start = files.beginEnumeration(directory, parent);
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
  using Key = std::uint64_t;
  // Whether the walk enters this entry of a listing as a subdirectory.
  using Walked = bool (*)(std::string_view name, EntryKind kind);

  // Each worker lists through a file system of its own from `makeFiles`. At
  // most `recordsHeld` records are being made or wait to be taken, the
  // queued requests' paths hold at most `queuedBytes` bytes, and no
  // subdirectory is queued by a worker below a path longer than
  // `longestPath` (a deep chain would copy its whole path per level).
  ListingPool(const Factory& makeFiles, unsigned workers, Walked walked, std::size_t longestPath,
              std::size_t recordsHeld = 64, std::size_t queuedBytes = std::size_t{4} << 20);
  ~ListingPool();
  ListingPool(const ListingPool&) = delete;
  ListingPool& operator=(const ListingPool&) = delete;

  // A directory's place in the walk: for it and each directory above it,
  // its position among its parent's subdirectories, 4 bytes each, the
  // outermost first, so places compare as the walk's order.
  static void appendPlace(std::string& place, std::uint32_t position);

  // Queues directories (paths ending in the separator, in order) whose
  // parent the walk listed as `parent` and whose place is `parentPlace`.
  // All are queued under consecutive keys from the one returned or, when
  // the queue is full, none (returns false).
  bool request(std::vector<std::string>& paths, const ListedDirectory& parent, std::string_view parentPlace,
               Key& firstKey);

  // The record of a key that was queued: the one a worker made, waited
  // for while a worker makes it, or nullptr when no worker started it (the
  // request is withdrawn; the caller lists the directory itself).
  std::unique_ptr<DirectoryListing> take(Key key);
  // The walk will take none of these keys: their requests and records go,
  // with everything queued below them.
  void drop(Key firstKey, std::uint32_t count);
  // Gives a taken record back, so its buffers are reused.
  void giveBack(std::unique_ptr<DirectoryListing> record);

 private:
  struct Request {
    Key key;
    std::string path;
    ListedDirectory parent;
  };
  using Queue = std::map<std::string, Request, std::less<>>;  // by place
  struct Held {
    Key key;
    bool done;
    bool dropped;  // while being listed: discard it when done
    std::unique_ptr<DirectoryListing> record;
  };

  void work(FileSystem& files);
  // Under mutex_.
  Key queue(std::vector<std::string>& paths, const ListedDirectory& parent, std::string_view parentPlace,
            std::size_t bytes);
  void withdraw(Queue::iterator queued);
  void dropLocked(Key firstKey, std::uint32_t count);
  void recycle(std::unique_ptr<DirectoryListing> record);

  std::vector<std::unique_ptr<FileSystem>> workerFiles_;
  const Walked walked_;
  const std::size_t longestPath_;
  const std::size_t recordsHeld_;
  const std::size_t queuedBytes_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable listed_;
  Queue queued_;
  std::unordered_map<Key, Queue::iterator> queuedKeys_;
  std::size_t queuedPathBytes_ = 0;
  Key nextKey_ = 0;
  std::vector<Held> held_;
  std::vector<std::unique_ptr<DirectoryListing>> spare_;
  unsigned idle_ = 0;
  bool walkWaits_ = false;
  bool stop_ = false;

  std::vector<std::thread> workers_;
};

}  // namespace direvive
