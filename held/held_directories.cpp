#include "held/held_directories.h"

#include <algorithm>

namespace direvive {

HeldDirectories::HeldDirectories(Opener& opener, std::size_t capacity)
    : opener_(opener), capacity_(std::max<std::size_t>(capacity, 2)) {}

HeldDirectories::~HeldDirectories() {
  for (const Held& held : entries_) {
    if (held.handle != kNoHandle) opener_.close(held.handle);
  }
}

std::uint32_t HeldDirectories::find(const Place& place) const {
  const auto found = index_.find(&place);
  return found == index_.end() ? kNone : found->second;
}

// Anchors go in at the newest end, the rest just after the anchors, so
// taking from the oldest end takes the anchors last.
void HeldDirectories::listAdd(std::uint32_t index) {
  Held& held = entries_[index];
  const std::uint32_t after = held.anchor ? kNone : lastAnchor_;
  held.newer = after;
  held.older = after == kNone ? newest_ : entries_[after].older;
  (held.older == kNone ? oldest_ : entries_[held.older].newer) = index;
  (after == kNone ? newest_ : entries_[after].older) = index;
  if (held.anchor && lastAnchor_ == kNone) lastAnchor_ = index;
}

void HeldDirectories::listRemove(std::uint32_t index) {
  Held& held = entries_[index];
  if (lastAnchor_ == index) lastAnchor_ = held.newer;
  (held.older == kNone ? oldest_ : entries_[held.older].newer) = held.newer;
  (held.newer == kNone ? newest_ : entries_[held.newer].older) = held.older;
  held.older = held.newer = kNone;
}

// Neither pinned nor held to the end, the entry is on the list; pinned, it
// is off it, so what goes is always the list's oldest.
void HeldDirectories::pinLocked(std::uint32_t index) {
  Held& held = entries_[index];
  if (held.pins++ == 0 && !held.toTheEnd) listRemove(index);
}

void HeldDirectories::unpinLocked(const Place& place) {
  const std::uint32_t index = find(place);
  if (index == kNone || entries_[index].pins == 0) return;
  if (--entries_[index].pins == 0 && !entries_[index].toTheEnd) listAdd(index);
}

// Off the list until pinned or added to it.
std::uint32_t HeldDirectories::insert(const PlaceRef& place, Handle handle, std::uint32_t pins) {
  std::uint32_t index = 0;
  if (free_.empty()) {
    index = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    index = free_.back();
    free_.pop_back();
  }
  Held& held = entries_[index];
  held.place = place;
  held.handle = handle;
  held.pins = pins;
  held.toTheEnd = false;
  held.anchor = place->depth % kAnchorEvery == 0;
  index_.emplace(place.get(), index);
  return index;
}

void HeldDirectories::evict(std::uint32_t index, Evicted& evicted) {
  Held& held = entries_[index];
  listRemove(index);
  index_.erase(held.place.get());
  evicted.handles.push_back(held.handle);
  evicted.places.push_back(std::move(held.place));
  held.handle = kNoHandle;
  free_.push_back(index);
  --open_;
}

void HeldDirectories::close(Evicted& evicted) {
  for (const Handle handle : evicted.handles) opener_.close(handle);
  evicted.handles.clear();
  evicted.places.clear();
}

// Only this store knows the place: whoever held it let go, and no one can
// make it again. The count read here orders nothing against other threads
// and need not: it only picks which descriptor goes first. A place some
// thread still holds (a stale count) loses a descriptor it may ask for
// again, which a pin then reopens from above; the place itself is let go
// of through its own count, after the lock, whatever was read here.
bool HeldDirectories::isOrphan(const Held& held) { return held.place.use_count() == 1; }

// Orphans are looked for where they gather, never on the whole list: among
// the few oldest, and the oldest anchor. The walk leaves directories, and
// the readers pass them, in about the order they were last used.
std::uint32_t HeldDirectories::oldestOrphan() const {
  std::uint32_t at = oldest_;
  for (std::uint32_t looked = 0; at != kNone && looked < kOrphanLook; ++looked, at = entries_[at].newer) {
    if (isOrphan(entries_[at])) return at;
  }
  if (lastAnchor_ != kNone && isOrphan(entries_[lastAnchor_])) return lastAnchor_;
  return kNone;
}

bool HeldDirectories::evictOne(Evicted& evicted) {
  if (oldest_ == kNone) return false;
  const std::uint32_t orphan = oldestOrphan();
  evict(orphan != kNone ? orphan : oldest_, evicted);
  return true;
}

void HeldDirectories::makeRoom(Evicted& evicted) {
  while (open_ >= capacity_ && evictOne(evicted)) {
  }
}

void HeldDirectories::holdToTheEnd(const PlaceRef& place, Handle handle) {
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    makeRoom(evicted);
    ++open_;
    entries_[insert(place, handle, 0)].toTheEnd = true;
  }
  close(evicted);
}

HeldDirectories::Handle HeldDirectories::pin(const PlaceRef& place, Trouble& trouble, const Place* instead) {
  std::unique_lock lock(mutex_);
  if (instead != nullptr) unpinLocked(*instead);
  if (const std::uint32_t found = find(*place); found != kNone) {
    pinLocked(found);
    return entries_[found].handle;
  }
  return reopen(place, lock, trouble);
}

// The levels to open, the deepest first, up to the nearest one held.
bool HeldDirectories::nearestHeld(const PlaceRef& place, Way& way, Trouble& trouble) const {
  way.steps.push_back(place);
  for (const Place* at = place.get();; at = at->parent.get()) {
    if (at->parent == nullptr) {
      // Nothing above is held: the start never was.
      trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      return false;
    }
    way.base = find(*at->parent);
    if (way.base != kNone) return true;
    way.steps.push_back(at->parent);
  }
}

// Room for the place itself and for as many levels above it as the budget
// gives. The levels above those only lead the way down: each is closed once
// the next is open, so a reopening as deep as the chain never holds more
// descriptors than the budget (a low `ulimit -n`).
std::size_t HeldDirectories::reserveSteps(std::size_t steps, Evicted& evicted) {
  std::size_t kept = 0;
  do {
    makeRoom(evicted);
    ++open_;
    ++kept;
  } while (kept < steps && (open_ < capacity_ || evictOne(evicted)));
  return kept;
}

// Each level from the one above it, the last `kept` of them left open in
// `opened`, top first; answers how many levels were reached. The level
// that makes room goes before the next is opened, unless it is the one
// opened from.
std::size_t HeldDirectories::openSteps(Handle from, const Way& way, std::size_t kept, std::vector<Handle>& opened,
                                       Trouble& trouble) {
  const auto dropTop = [&] {
    opener_.close(opened.front());
    opened.erase(opened.begin());
  };
  std::size_t reached = 0;
  for (std::size_t i = way.steps.size(); i-- > 0;) {
    if (opened.size() == kept && kept > 1) dropTop();
    const Handle handle = openMakingRoom([&] { return opener_.openStep(from, *way.steps[i], trouble); },
                                         [&](Handle step) { return step == kNoHandle && opener_.exhausted(trouble); });
    if (handle == kNoHandle) break;
    levelsOpened_.fetch_add(1, std::memory_order_relaxed);
    if (opened.size() == kept) dropTop();
    opened.push_back(handle);
    from = handle;
    ++reached;
  }
  return reached;
}

// What was opened becomes known to the other threads; a level another
// thread opened meanwhile keeps its first descriptor.
HeldDirectories::Handle HeldDirectories::keepOpened(const PlaceRef& place, const Way& way, std::size_t reached,
                                                    const std::vector<Handle>& opened, Evicted& evicted) {
  Handle result = kNoHandle;
  for (std::size_t k = 0; k < opened.size(); ++k) {
    const PlaceRef& step = way.steps[way.steps.size() - 1 - (reached - opened.size() + k)];
    std::uint32_t index = find(*step);
    if (index != kNone) {
      evicted.handles.push_back(opened[k]);
      --open_;
    } else {
      index = insert(step, opened[k], 0);
      listAdd(index);
    }
    if (step == place) {
      pinLocked(index);
      result = entries_[index].handle;
    }
  }
  return result;
}

// From the nearest held ancestor, each level from its parent. Opened
// outside the lock, so other threads' pins do not wait for the disk; what
// is opened stays unknown to them until kept.
HeldDirectories::Handle HeldDirectories::reopen(const PlaceRef& place, std::unique_lock<std::mutex>& lock,
                                                Trouble& trouble) {
  Way way;
  if (!nearestHeld(place, way, trouble)) return kNoHandle;
  pinLocked(way.base);
  const PlaceRef base = entries_[way.base].place;
  const Handle from = entries_[way.base].handle;
  Evicted evicted;
  const std::size_t kept = reserveSteps(way.steps.size(), evicted);
  lock.unlock();
  close(evicted);

  std::vector<Handle> opened;
  opened.reserve(kept);
  const std::size_t reached = openSteps(from, way, kept, opened, trouble);

  lock.lock();
  open_ -= kept - opened.size();
  const Handle result = keepOpened(place, way, reached, opened, evicted);
  unpinLocked(*base);
  lock.unlock();
  close(evicted);
  return result;
}

void HeldDirectories::unpin(const Place& place) {
  std::lock_guard lock(mutex_);
  unpinLocked(place);
}

void HeldDirectories::reserve() {
  if (open_.fetch_add(1) < capacity_) return;
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    // Counted already: room for it too.
    --open_;
    makeRoom(evicted);
    ++open_;
  }
  close(evicted);
}

// A directory is held as the walk lists it; those the walk and every
// reader have left behind go as new ones come, oldest first, so what is
// held stays near what is in use rather than filling the budget.
void HeldDirectories::adopt(const PlaceRef& place, Handle handle) {
  bool kept = false;
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    if (find(*place) == kNone) {
      listAdd(insert(place, handle, 0));
      kept = true;
    } else {
      --open_;
    }
    for (std::uint32_t orphan = oldestOrphan(); orphan != kNone; orphan = oldestOrphan()) evict(orphan, evicted);
  }
  if (!kept) opener_.close(handle);
  close(evicted);
}

void HeldDirectories::discard(Handle handle) {
  if (handle != kNoHandle) opener_.close(handle);
  --open_;
}

bool HeldDirectories::letGo() {
  bool freed = false;
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    freed = evictOne(evicted);
  }
  close(evicted);
  return freed;
}

}  // namespace direvive
