// Threads that list directories for the walk, each into a record of exactly
// what the file system gave. What the entries mean (the order of the table,
// which directories are entered) is the walk's: the pool lists what it is
// asked, and below each listing it made, the subdirectories the walk would
// enter, so the listing runs ahead of a walk that goes deep. It keeps two of
// the walk's rules before it reads a directory, since reading costs: one on
// its request's chain of places (a link back up) or on a file system the
// kernel makes up is not read, and nothing is queued below it.
//
// Who waits for whom (one mutex, three condition variables):
//
//   walk thread --request()/drop()--> [requests, in the walk's order] --pop--> worker
//   walk thread <--take()------------ [records listed or being listed] <-- worker
//                                      worker --its subdirectories--> [requests]
//
// A worker waits on `work` while there is nothing to pop or too many
// records are held; the walk waits on `listed` only for a record a worker
// is listing at that moment. A record nobody has started is withdrawn and
// listed by the walk itself, so the walk never waits for an idle pool.
// Workers take the request that comes first in the walk's order (each
// carries its place in the walk), so the records held are the next ones the
// walk needs, however deep; what the walk leaves out it drops, with
// everything queued or listed below it. The pool's end waits (on `left`)
// for idle workers only: one still listing, which may be stuck in a dead
// mount, owns what it touches and ends by itself; nothing waits for it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

// One enumeration as the file system gave it: the start, every entry in
// order, and whether the listing reached its end.
struct DirectoryListing {
  struct Entry {
    std::uint32_t end;  // one past the name's last byte in `names`
    EntryKind kind;
    bool listedTwice;
    bool onlineOnly;  // its listed size is the next of `onlineSizes`
  };
  Listing outcome = Listing::Failed;
  Identity identity;
  bool synthesized = false;
  bool madeUp = false;
  Trouble trouble;
  // The entries were read; then `place` is the directory as listed.
  bool read = false;
  PlaceRef place;
  bool complete = true;
  // Set by the pool: its walked subdirectories, in order, were queued
  // under the keys [firstChild, firstChild + children); none when 0.
  std::uint64_t firstChild = 0;
  std::uint32_t children = 0;
  std::string names;
  std::vector<Entry> entries;
  std::vector<std::int64_t> onlineSizes;

  std::string_view name(std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : entries[index - 1].end;
    return std::string_view(names).substr(begin, entries[index].end - begin);
  }
};

// Lists `name` below `parent` (an empty name: `parent` itself) into `out`.
// Once the directory's identity is known, `wanted(start)` may say its
// entries are not needed: they are then not read, and nothing is held.
template <class Wanted>
void listDirectory(FileSystem& files, const PlaceRef& parent, std::string_view name, EntryKind kind,
                   DirectoryListing& out, Wanted&& wanted) {
  out.names.clear();
  out.entries.clear();
  out.onlineSizes.clear();
  out.complete = true;
  out.read = false;
  out.place.reset();
  const EnumerationStart start = files.beginEnumeration(parent, name, kind);
  out.outcome = start.outcome;
  out.identity = start.identity;
  out.synthesized = start.synthesized;
  out.madeUp = start.madeUp;
  out.trouble = start.trouble;
  if (start.outcome == Listing::Failed) return;
  if (!wanted(start)) {
    out.complete = files.finishEnumeration(start.enumeration, nullptr);
    return;
  }
  Entry entry;
  while (files.nextEntry(start.enumeration, entry)) {
    out.names.append(entry.name);
    const bool onlineOnly = entry.onlineOnlySize >= 0;
    if (onlineOnly) out.onlineSizes.push_back(entry.onlineOnlySize);
    out.entries.push_back({static_cast<std::uint32_t>(out.names.size()), entry.kind, entry.listedTwice, onlineOnly});
  }
  if (name.empty()) {
    out.place = parent;
  } else {
    out.place = std::make_shared<const Place>(parent, name, kind, start.identity, start.madeUp);
  }
  out.read = true;
  out.complete = files.finishEnumeration(start.enumeration, out.place);
}

// Whether `identity` is that of `place` or of a directory above it.
bool onChain(const Place& place, const Identity& identity);

class ListingPool {
 public:
  using Factory = std::function<std::unique_ptr<FileSystem>()>;
  using Key = std::uint64_t;
  // Whether the walk enters this entry of a listing as a subdirectory.
  using Walked = std::function<bool(const DirectoryListing& listing, std::size_t index)>;
  // Whether a directory of this identity is left out by the user's rules;
  // empty: none is. Both are called from several workers at once and may
  // outlive the walk: they hold what they need.
  using LeftOut = std::function<bool(const Identity& identity)>;

  // Each worker lists through a file system of its own from `makeFiles`;
  // as many start as the system lets (none: the walk lists everything).
  // At most `recordsHeld` records are being made or wait to be taken, the
  // queued requests' names hold at most `queuedBytes` bytes, and no
  // subdirectory is queued below the depth `deepest` (the chain a listing
  // is checked against grows with it).
  ListingPool(const Factory& makeFiles, unsigned workers, Walked walked, std::uint32_t deepest,
              std::size_t recordsHeld = 64, std::size_t queuedBytes = std::size_t{1} << 20, LeftOut leftOut = {});
  ~ListingPool();
  ListingPool(const ListingPool&) = delete;
  ListingPool& operator=(const ListingPool&) = delete;

  unsigned workers() const { return workers_; }

  // A directory's place in the walk: for it and each directory above it,
  // its position among its parent's subdirectories, 4 bytes each, the
  // outermost first, so places compare as the walk's order.
  static void appendPlace(std::string& place, std::uint32_t position);

  // Queues the subdirectories `names` (with their kinds) of the directory
  // the walk holds as `parent`, whose place in the walk is `parentPlace`.
  // All are queued under consecutive keys from the one returned or, when
  // the queue is full, none (returns false).
  bool request(const PlaceRef& parent, std::span<const std::string_view> names, std::span<const EntryKind> kinds,
               std::string_view parentPlace, Key& firstKey);

  // The record of a key that was queued: the one a worker made, waited
  // for while a worker makes it, or nullptr when no worker started it (the
  // request is withdrawn; the caller lists the directory itself). What a
  // worker threw while making it is thrown here.
  std::unique_ptr<DirectoryListing> take(Key key);
  // The walk will take none of these keys: their requests and records go,
  // with everything queued below them.
  void drop(Key firstKey, std::uint32_t count);
  // Gives a taken record back, so its buffers are reused.
  void giveBack(std::unique_ptr<DirectoryListing> record);

 private:
  struct State;
  static void work(State& state, FileSystem& files);

  std::shared_ptr<State> state_;
  unsigned workers_ = 0;
};

}  // namespace direvive
