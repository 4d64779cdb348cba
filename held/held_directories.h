// The directories a run holds open, by place, for every thread of the run
// and within one budget of descriptors. How a directory is opened is the
// system's (HeldDirectories::Opener); which are held, and which go when
// room is needed, is decided here, the same on every platform.
//
// The rule: a place's descriptor (a handle on Windows) is looked up by the
// place itself, never by identity or path. A descriptor in use is pinned
// and never let go. When room is needed, what goes first is a descriptor
// whose place nobody else knows any more (the walk left it, no prefetch
// entry names it: it can never be asked for again), then the least recently
// used one, then, last of all, those at every kAnchorEvery-th level below
// the start. The start itself is held to the end. The unpinned descriptors
// form one list in the order they go, so room is made by taking from its
// end, never by a search of the whole list under the lock. A place that is
// not held is reopened from its nearest held ancestor, one name at a time,
// each step checked against the identity the walk recorded for that level:
// with the anchors held, no directory needs more than kAnchorEvery steps,
// whatever its depth; with fewer descriptors than the anchors of the
// deepest chain, as many steps as it lies below the nearest one left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

class HeldDirectories {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle kNoHandle = -1;
  static constexpr std::uint32_t kAnchorEvery = 64;

  struct Opener {
    virtual ~Opener() = default;
    // Opens `step` (its name below `parent`) and checks that it is the
    // directory the walk recorded; kNoHandle with the trouble otherwise.
    virtual Handle openStep(Handle parent, const Place& step, Trouble& trouble) = 0;
    virtual void close(Handle handle) = 0;
    // Whether the trouble is the process having no descriptor left.
    virtual bool exhausted(const Trouble& trouble) = 0;
  };

  // At most `capacity` descriptors (at least 2), pinned ones included.
  HeldDirectories(Opener& opener, std::size_t capacity);
  ~HeldDirectories();
  HeldDirectories(const HeldDirectories&) = delete;
  HeldDirectories& operator=(const HeldDirectories&) = delete;

  // The start, held to the end of the run.
  void holdToTheEnd(const PlaceRef& place, Handle handle);

  // The descriptor of `place`, reopened when it is not held, and pinned
  // until unpin(); kNoHandle with the trouble when it cannot be had. With
  // `instead`, that place (pinned before) is unpinned in the same step.
  Handle pin(const PlaceRef& place, Trouble& trouble, const Place* instead = nullptr);
  void unpin(const Place& place);

  // Room for a descriptor about to be opened (a listing's), counted from
  // now on; give it back with adopt() or discard().
  void reserve();
  // A reserved descriptor held as `place` from now on, unpinned.
  void adopt(const PlaceRef& place, Handle handle);
  // A reserved descriptor that was not opened (kNoHandle) or is not kept.
  void discard(Handle handle);
  // Closes one descriptor nobody uses, for an open that found the process
  // out of descriptors; false when every one is in use.
  bool letGo();
  // Opens through `open` and, while `exhausted` says its answer found the
  // process out of descriptors, lets one go and opens again: the one way
  // every open of the run makes room.
  template <class Open, class Exhausted>
  auto openMakingRoom(Open&& open, Exhausted&& exhausted) -> decltype(open()) {
    for (;;) {
      auto opened = open();
      if (!exhausted(opened) || !letGo()) return opened;
    }
  }

  // Levels a pin opened since the run began: what it took to reach places
  // that were not held. The benchmark reads it; the scan does not.
  std::uint64_t levelsOpened() const { return levelsOpened_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  // How far from the oldest end an orphan is looked for.
  static constexpr std::uint32_t kOrphanLook = 8;
  struct Held {
    PlaceRef place;
    Handle handle = kNoHandle;
    std::uint32_t pins = 0;
    bool toTheEnd = false;
    bool anchor = false;
    // On the list of what may go while neither pinned nor held to the
    // end; `newer` toward what goes last, `older` toward what goes first.
    std::uint32_t newer = kNone;
    std::uint32_t older = kNone;
  };
  // What an eviction under the lock leaves to be done after it: a close is
  // a system call, and a place let go of may be the last of a chain.
  struct Evicted {
    std::vector<Handle> handles;
    std::vector<PlaceRef> places;
  };
  // The levels a reopening goes down, the deepest first, and the held
  // ancestor it starts from.
  struct Way {
    std::vector<PlaceRef> steps;
    std::uint32_t base = kNone;
  };

  // Under mutex_.
  std::uint32_t find(const Place& place) const;
  std::uint32_t insert(const PlaceRef& place, Handle handle, std::uint32_t pins);
  void pinLocked(std::uint32_t index);
  void unpinLocked(const Place& place);
  void listAdd(std::uint32_t index);
  void listRemove(std::uint32_t index);
  static bool isOrphan(const Held& held);
  std::uint32_t oldestOrphan() const;
  bool evictOne(Evicted& evicted);
  void evict(std::uint32_t index, Evicted& evicted);
  void makeRoom(Evicted& evicted);
  bool nearestHeld(const PlaceRef& place, Way& way, Trouble& trouble) const;
  std::size_t reserveSteps(std::size_t steps, Evicted& evicted);
  Handle keepOpened(const PlaceRef& place, const Way& way, std::size_t reached, const std::vector<Handle>& opened,
                    Evicted& evicted);

  // Without the lock.
  Handle reopen(const PlaceRef& place, std::unique_lock<std::mutex>& lock, Trouble& trouble);
  std::size_t openSteps(Handle from, const Way& way, std::size_t kept, std::vector<Handle>& opened, Trouble& trouble);
  void close(Evicted& evicted);

  Opener& opener_;
  const std::size_t capacity_;
  std::mutex mutex_;  // guards everything below but the counts
  std::vector<Held> entries_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<const Place*, std::uint32_t> index_;
  // The list: anchors at the newest end, so they go last, then the rest,
  // most recently used first; what goes is taken from the oldest end.
  // `lastAnchor_` is where the rest are put.
  std::uint32_t newest_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint32_t lastAnchor_ = kNone;
  // Held, and reserved for opens under way; counted without the lock, so
  // a listing's reservation costs no wait while there is room.
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> levelsOpened_{0};
};

// A place pinned by one file system for the calls that follow: the walk
// lists a directory's subdirectories one after another, and the table gives
// a directory's files together.
class PinnedPlace {
 public:
  explicit PinnedPlace(HeldDirectories& held) : held_(held) {}
  ~PinnedPlace() { release(); }
  PinnedPlace(const PinnedPlace&) = delete;
  PinnedPlace& operator=(const PinnedPlace&) = delete;

  // The place's descriptor, reopening its chain when it is not held;
  // kNoHandle with the trouble when the place cannot be had. The place
  // pinned last answers without the store being asked.
  HeldDirectories::Handle reach(const PlaceRef& place, Trouble& trouble) {
    if (place_ == place) return handle_;
    handle_ = held_.pin(place, trouble, place_.get());
    place_ = handle_ == HeldDirectories::kNoHandle ? nullptr : place;
    return handle_;
  }
  void release() {
    if (place_ != nullptr) held_.unpin(*place_);
    place_.reset();
    handle_ = HeldDirectories::kNoHandle;
  }

 private:
  HeldDirectories& held_;
  PlaceRef place_;
  HeldDirectories::Handle handle_ = HeldDirectories::kNoHandle;
};

// The directories above the start as places, the file system's root
// first, from their identities given nearest first.
inline PlaceRef placesAbove(const std::vector<Identity>& nearestFirst) {
  PlaceRef top;
  for (auto it = nearestFirst.rbegin(); it != nearestFirst.rend(); ++it) {
    top = std::make_shared<const Place>(Place::Top{}, std::move(top), std::string_view(), *it);
  }
  return top;
}

}  // namespace direvive
