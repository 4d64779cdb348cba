#include "platform/held_directories.h"

#include <algorithm>

namespace direvive {

HeldDirectories::HeldDirectories(System& system, std::size_t capacity)
    : system_(system), capacity_(std::max<std::size_t>(capacity, 2)) {}

HeldDirectories::~HeldDirectories() {
  for (const Held& held : entries_) {
    if (held.handle != kNoHandle) system_.close(held.handle);
  }
}

std::uint32_t HeldDirectories::find(const Place& place) const {
  const auto found = index_.find(&place);
  return found == index_.end() ? kNone : found->second;
}

void HeldDirectories::unlink(std::uint32_t index) {
  Held& held = entries_[index];
  (held.older == kNone ? oldest_ : entries_[held.older].newer) = held.newer;
  (held.newer == kNone ? newest_ : entries_[held.newer].older) = held.older;
  held.older = held.newer = kNone;
}

void HeldDirectories::linkNewest(std::uint32_t index) {
  Held& held = entries_[index];
  held.older = newest_;
  held.newer = kNone;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = index;
  newest_ = index;
}

void HeldDirectories::touch(std::uint32_t index) {
  if (index == newest_) return;
  unlink(index);
  linkNewest(index);
}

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
  index_.emplace(place.get(), index);
  linkNewest(index);
  return index;
}

// The place and the descriptor go once the lock is let go: a close is a
// system call, and the place may be the last of a chain.
void HeldDirectories::evict(std::uint32_t index) {
  Held& held = entries_[index];
  evicted_.push_back(held.handle);
  index_.erase(held.place.get());
  unlink(index);
  released_.push_back(std::move(held.place));
  held.handle = kNoHandle;
  free_.push_back(index);
  --open_;
}

void HeldDirectories::closeEvicted() {
  std::vector<Handle> closing;
  std::vector<PlaceRef> releasing;
  {
    std::lock_guard lock(mutex_);
    if (evicted_.empty()) return;
    closing.swap(evicted_);
    releasing.swap(released_);
  }
  for (const Handle handle : closing) system_.close(handle);
}

// Only this store knows the place: whoever held it let go, and no one can
// make it again. The count read here orders nothing against other threads
// and need not: it only picks which descriptor goes first. A place some
// thread still holds (a stale count) loses a descriptor it may ask for
// again, which a pin then reopens from above; the place itself is let go
// of through its own count, after the lock, whatever was read here.
bool HeldDirectories::isOrphan(const Held& held) {
  return held.pins == 0 && !held.toTheEnd && held.place.use_count() == 1;
}

// One pass from the least recently used: a descriptor nobody can ask for
// again goes first, then any other that is not pinned, the anchors last.
bool HeldDirectories::evictOne() {
  std::uint32_t plain = kNone;
  std::uint32_t anchor = kNone;
  for (std::uint32_t at = oldest_; at != kNone; at = entries_[at].newer) {
    const Held& held = entries_[at];
    if (held.pins > 0 || held.toTheEnd) continue;
    if (isOrphan(held)) {
      evict(at);
      return true;
    }
    const bool isAnchor = held.place->depth % kAnchorEvery == 0;
    if (isAnchor && anchor == kNone) anchor = at;
    if (!isAnchor && plain == kNone) plain = at;
  }
  const std::uint32_t victim = plain != kNone ? plain : anchor;
  if (victim == kNone) return false;
  evict(victim);
  return true;
}

void HeldDirectories::makeRoom() {
  while (open_ >= capacity_ && evictOne()) {
  }
}

void HeldDirectories::holdToTheEnd(const PlaceRef& place, Handle handle) {
  {
    std::lock_guard lock(mutex_);
    makeRoom();
    ++open_;
    entries_[insert(place, handle, 0)].toTheEnd = true;
  }
  closeEvicted();
}

void HeldDirectories::unpinLocked(const Place& place) {
  const std::uint32_t index = find(place);
  if (index != kNone && entries_[index].pins > 0) --entries_[index].pins;
}

HeldDirectories::Handle HeldDirectories::pin(const PlaceRef& place, Trouble& trouble, const Place* instead) {
  std::unique_lock lock(mutex_);
  if (instead != nullptr) unpinLocked(*instead);
  if (const std::uint32_t found = find(*place); found != kNone) {
    ++entries_[found].pins;
    touch(found);
    return entries_[found].handle;
  }
  // The levels to open, the deepest first, up to the nearest one held.
  std::vector<PlaceRef> steps{place};
  std::uint32_t base = kNone;
  for (const Place* at = place.get();; at = at->parent.get()) {
    if (at->parent == nullptr) {
      // Nothing above is held: the start never was.
      trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      return kNoHandle;
    }
    base = find(*at->parent);
    if (base != kNone) break;
    steps.push_back(at->parent);
  }
  ++entries_[base].pins;
  const PlaceRef basePlace = entries_[base].place;
  Handle from = entries_[base].handle;
  // Room for the place itself and for as many levels above it as the
  // budget gives. The levels above those only lead the way down: each is
  // closed once the next is open, so a reopening as deep as the chain
  // never holds more descriptors than the budget (a low `ulimit -n`).
  std::size_t kept = 0;
  do {
    makeRoom();
    ++open_;
    ++kept;
  } while (kept < steps.size() && (open_ < capacity_ || evictOne()));
  lock.unlock();
  closeEvicted();

  // Opened outside the lock, so other threads' pins do not wait for the
  // disk; what is opened stays unknown to them until inserted below.
  // `opened` holds the deepest `kept` of the `reached` levels, top first.
  std::vector<Handle> opened;
  opened.reserve(kept);
  std::size_t reached = 0;
  for (std::size_t i = steps.size(); i-- > 0;) {
    const Handle handle = openMakingRoom([&] { return system_.openStep(from, *steps[i], trouble); },
                                         [&](Handle step) { return step == kNoHandle && system_.exhausted(trouble); });
    if (handle == kNoHandle) break;
    if (opened.size() == kept) {
      system_.close(opened.front());
      opened.erase(opened.begin());
    }
    opened.push_back(handle);
    from = handle;
    ++reached;
  }

  lock.lock();
  open_ -= kept - opened.size();
  Handle result = kNoHandle;
  for (std::size_t k = 0; k < opened.size(); ++k) {
    const PlaceRef& step = steps[steps.size() - 1 - (reached - opened.size() + k)];
    std::uint32_t index = find(*step);
    if (index != kNone) {
      // Another thread opened it meanwhile.
      evicted_.push_back(opened[k]);
      --open_;
      touch(index);
    } else {
      index = insert(step, opened[k], 0);
    }
    if (step == place) {
      ++entries_[index].pins;
      result = entries_[index].handle;
    }
  }
  unpinLocked(*basePlace);
  lock.unlock();
  closeEvicted();
  return result;
}

void HeldDirectories::unpin(const Place& place) {
  std::lock_guard lock(mutex_);
  unpinLocked(place);
}

void HeldDirectories::reserve() {
  if (open_.fetch_add(1) < capacity_) return;
  {
    std::lock_guard lock(mutex_);
    // Counted already: room for it too.
    --open_;
    makeRoom();
    ++open_;
  }
  closeEvicted();
}

// A directory is held as the walk lists it; those the walk and every
// reader have left behind go as new ones come, oldest first, so what is
// held stays near what is in use rather than filling the budget.
void HeldDirectories::adopt(const PlaceRef& place, Handle handle) {
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    if (find(*place) == kNone) {
      insert(place, handle, 0);
      kept = true;
    } else {
      --open_;
    }
    while (oldest_ != kNone && oldest_ != newest_ && isOrphan(entries_[oldest_])) evict(oldest_);
  }
  if (!kept) system_.close(handle);
  closeEvicted();
}

void HeldDirectories::discard(Handle handle) {
  if (handle != kNoHandle) system_.close(handle);
  --open_;
}

bool HeldDirectories::letGo() {
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    freed = evictOne();
  }
  closeEvicted();
  return freed;
}

std::size_t HeldDirectories::held() {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace direvive
