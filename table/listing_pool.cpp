#include "table/listing_pool.h"

#include <algorithm>

namespace direvive {

ListingPool::ListingPool(const Factory& makeFiles, unsigned workers, std::size_t recordsHeld,
                         std::size_t queuedBytes)
    : recordsHeld_(std::max<std::size_t>(recordsHeld, 1)), queuedBytes_(queuedBytes) {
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

bool ListingPool::request(std::vector<Request>& requests) {
  if (workers_.empty() || requests.empty()) return false;
  std::size_t bytes = 0;
  for (const Request& request : requests) bytes += request.path.size();
  unsigned toWake = 0;
  {
    std::lock_guard lock(mutex_);
    if (queuedPathBytes_ + bytes > queuedBytes_) return false;
    queuedPathBytes_ += bytes;
    for (Request& request : requests) queued_.push_back(std::move(request));
    toWake = static_cast<unsigned>(std::min<std::size_t>(idle_, requests.size()));
  }
  requests.clear();
  // Only as many as there is work for: waking every thread for each
  // directory costs more than listing it.
  for (unsigned i = 0; i < toWake; ++i) work_.notify_one();
  return true;
}

std::unique_ptr<DirectoryListing> ListingPool::take(Key key) {
  if (workers_.empty()) return nullptr;
  std::unique_lock lock(mutex_);
  // The walk takes its records in the order it requested them, latest
  // first, as workers pop them: one still queued is on top.
  if (!queued_.empty() && queued_.back().key == key) {
    queuedPathBytes_ -= queued_.back().path.size();
    queued_.pop_back();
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

void ListingPool::giveBack(std::unique_ptr<DirectoryListing> record) {
  if (record == nullptr) return;
  std::lock_guard lock(mutex_);
  spare_.push_back(std::move(record));
}

void ListingPool::work(FileSystem& files) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stop_ || (!queued_.empty() && held_.size() < recordsHeld_); });
    --idle_;
    if (stop_) return;
    Request request = std::move(queued_.back());
    queued_.pop_back();
    queuedPathBytes_ -= request.path.size();
    std::unique_ptr<DirectoryListing> record;
    if (spare_.empty()) {
      record = std::make_unique<DirectoryListing>();
    } else {
      record = std::move(spare_.back());
      spare_.pop_back();
    }
    DirectoryListing& listing = *record;
    held_.push_back(Held{request.key, false, std::move(record)});
    lock.unlock();
    listDirectory(files, request.path, listing, [](const DirectoryIdentity&) { return true; });
    lock.lock();
    for (Held& held : held_) {
      if (held.key == request.key) held.done = true;
    }
    if (walkWaits_) listed_.notify_one();
  }
}

}  // namespace direvive
