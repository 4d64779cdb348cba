#include "table/listing_pool.h"

#include <algorithm>

namespace direvive {

ListingPool::ListingPool(const Factory& makeFiles, unsigned workers, Walked walked, std::size_t longestPath,
                         std::size_t recordsHeld, std::size_t queuedBytes)
    : walked_(walked),
      longestPath_(longestPath),
      recordsHeld_(std::max<std::size_t>(recordsHeld, 1)),
      queuedBytes_(queuedBytes) {
  for (unsigned i = 0; i < workers; ++i) workerFiles_.push_back(makeFiles());
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(*workerFiles_[i]); });
}

ListingPool::~ListingPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ListingPool::appendPlace(std::string& place, std::uint32_t position) {
  for (int shift = 24; shift >= 0; shift -= 8) place.push_back(static_cast<char>((position >> shift) & 0xff));
}

ListingPool::Key ListingPool::queue(std::vector<std::string>& paths, const ListedDirectory& parent,
                                    std::string_view parentPlace, std::size_t bytes) {
  const Key first = nextKey_;
  nextKey_ += paths.size();
  queuedPathBytes_ += bytes;
  std::string place;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    place.assign(parentPlace);
    appendPlace(place, static_cast<std::uint32_t>(i));
    // Places are unique: each is one position in the walk.
    const auto queued = queued_.emplace(place, Request{first + i, std::move(paths[i]), parent}).first;
    queuedKeys_.emplace(first + i, queued);
  }
  paths.clear();
  return first;
}

void ListingPool::withdraw(Queue::iterator queued) {
  queuedPathBytes_ -= queued->second.path.size();
  queuedKeys_.erase(queued->second.key);
  queued_.erase(queued);
}

bool ListingPool::request(std::vector<std::string>& paths, const ListedDirectory& parent, std::string_view parentPlace,
                          Key& firstKey) {
  if (workers_.empty() || paths.empty()) return false;
  std::size_t bytes = 0;
  for (const std::string& path : paths) bytes += path.size();
  unsigned toWake = 0;
  {
    std::lock_guard lock(mutex_);
    if (queuedPathBytes_ + bytes > queuedBytes_) return false;
    firstKey = queue(paths, parent, parentPlace, bytes);
    toWake = static_cast<unsigned>(std::min<std::size_t>(idle_, queued_.size()));
  }
  // Only as many as there is work for: waking every thread for each
  // directory costs more than listing it.
  for (unsigned i = 0; i < toWake; ++i) work_.notify_one();
  return true;
}

std::unique_ptr<DirectoryListing> ListingPool::take(Key key) {
  if (workers_.empty()) return nullptr;
  std::unique_lock lock(mutex_);
  if (const auto queued = queuedKeys_.find(key); queued != queuedKeys_.end()) {
    withdraw(queued->second);
    return nullptr;
  }
  auto found = std::find_if(held_.begin(), held_.end(), [key](const Held& held) { return held.key == key; });
  if (found == held_.end()) return nullptr;
  if (!found->done) {
    walkWaits_ = true;
    listed_.wait(lock, [&] {
      found = std::find_if(held_.begin(), held_.end(), [key](const Held& held) { return held.key == key; });
      return found->done;
    });
    walkWaits_ = false;
  }
  std::unique_ptr<DirectoryListing> record = std::move(found->record);
  *found = std::move(held_.back());
  held_.pop_back();
  const bool wake = idle_ > 0 && !queued_.empty();
  lock.unlock();
  if (wake) work_.notify_one();
  return record;
}

void ListingPool::drop(Key firstKey, std::uint32_t count) {
  if (count == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    dropLocked(firstKey, count);
    wake = idle_ > 0 && !queued_.empty();
  }
  if (wake) work_.notify_one();
}

// Keys are handed out in ascending ranges, and a record's children come
// after it, so dropping goes down a subtree that only ever ends.
void ListingPool::dropLocked(Key firstKey, std::uint32_t count) {
  const Key end = firstKey + count;
  const auto inRange = [&](Key key) { return key >= firstKey && key < end; };
  for (Key key = firstKey; key < end; ++key) {
    if (const auto queued = queuedKeys_.find(key); queued != queuedKeys_.end()) withdraw(queued->second);
  }
  for (std::size_t i = 0; i < held_.size();) {
    Held& held = held_[i];
    if (!inRange(held.key) || held.dropped) {
      ++i;
    } else if (!held.done) {
      held.dropped = true;
      ++i;
    } else {
      std::unique_ptr<DirectoryListing> record = std::move(held.record);
      held = std::move(held_.back());
      held_.pop_back();
      const Key below = record->firstChild;
      const std::uint32_t children = record->children;
      recycle(std::move(record));
      if (children > 0) dropLocked(below, children);
      i = 0;
    }
  }
}

void ListingPool::recycle(std::unique_ptr<DirectoryListing> record) {
  record->children = 0;
  spare_.push_back(std::move(record));
}

void ListingPool::giveBack(std::unique_ptr<DirectoryListing> record) {
  if (record == nullptr) return;
  std::lock_guard lock(mutex_);
  recycle(std::move(record));
}

void ListingPool::work(FileSystem& files) {
  std::vector<std::string> below;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stop_ || (!queued_.empty() && held_.size() < recordsHeld_); });
    --idle_;
    if (stop_) return;
    // The first in the walk's order: the walk needs it soonest.
    const auto first = queued_.begin();
    const std::string place = first->first;
    queuedPathBytes_ -= first->second.path.size();
    queuedKeys_.erase(first->second.key);
    Request request = std::move(first->second);
    queued_.erase(first);
    std::unique_ptr<DirectoryListing> record;
    if (spare_.empty()) {
      record = std::make_unique<DirectoryListing>();
    } else {
      record = std::move(spare_.back());
      spare_.pop_back();
    }
    DirectoryListing& listing = *record;
    held_.push_back(Held{request.key, false, false, std::move(record)});
    lock.unlock();
    listDirectory(files, request.path, request.parent, listing, [](const DirectoryIdentity&) { return true; });
    listing.children = 0;
    below.clear();
    std::size_t bytes = 0;
    if (listing.listing != Listing::Failed && request.path.size() <= longestPath_) {
      for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const std::string_view name = listing.name(i);
        if (!walked_(name, listing.entries[i].kind)) continue;
        std::string& path = below.emplace_back();
        path.reserve(request.path.size() + name.size() + 1);
        path.append(request.path).append(name).push_back(kPathSeparator);
        bytes += path.size();
      }
    }
    lock.lock();
    auto mine = std::find_if(held_.begin(), held_.end(), [&](const Held& held) { return held.key == request.key; });
    if (mine->dropped) {
      std::unique_ptr<DirectoryListing> dropped = std::move(mine->record);
      *mine = std::move(held_.back());
      held_.pop_back();
      recycle(std::move(dropped));
      continue;
    }
    // Queued only when all fit, so the walk knows either every child's key
    // or none and requests them itself.
    if (!below.empty() && queuedPathBytes_ + bytes <= queuedBytes_) {
      listing.children = static_cast<std::uint32_t>(below.size());
      listing.firstChild = queue(below, ListedDirectory{request.path.size(), listing.identity}, place, bytes);
      if (idle_ > 0) work_.notify_one();
    }
    mine->done = true;
    if (walkWaits_) listed_.notify_one();
  }
}

}  // namespace direvive
