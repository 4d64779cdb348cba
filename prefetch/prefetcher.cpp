#include "prefetch/prefetcher.h"

#include <algorithm>
#include <cstring>

namespace direvive {
namespace {

// A handle that no platform gives out (invalid is -1): the scan is reading
// the head slot's fetched bytes.
constexpr std::intptr_t kFetchedHandle = -2;
// Workers take this many paths at a time, so the ring's lock is not taken
// per file.
constexpr std::uint64_t kBatch = 32;
// The pool's growth: a step doubles it, the fetch rate is measured over
// this many milliseconds, a step is kept when it gains this share, and
// after one that did not the pool stays for this many samples.
constexpr std::uint32_t kSampleMs = 50;
constexpr double kWorthGrowing = 1.1;
constexpr unsigned kSettleSamples = 5;
// Fetching time per file, summed over the workers, above which they are
// taken to wait for the disk: a cached file takes a few microseconds.
constexpr std::uint64_t kDiskBoundMicros = 20;
// The clock is read every this many files, not for each.
constexpr unsigned kCallsPerLook = 64;

}  // namespace

Prefetcher::Prefetcher(FileSystem& scanFiles, const Factory& makeFiles, FileTable::Reader upcoming,
                       WillRead willRead, std::size_t headerSize, unsigned workers, std::size_t window,
                       PrefetchGrowth growth)
    : scan_(scanFiles),
      makeFiles_(makeFiles),
      upcoming_(std::move(upcoming)),
      willRead_(willRead),
      headerSize_(headerSize),
      slots_(std::max<std::size_t>(window, 1)),
      active_(workers),
      clock_(workers > 0 ? growth.clock : nullptr),
      fewest_(workers),
      most_(clock_ != nullptr ? std::max(workers, growth.mostWorkers) : workers) {
  // Room for the most from the start, so a thread added later does not
  // move what the others use.
  workerFiles_.reserve(most_);
  workers_.reserve(most_);
  addWorkers(workers);
  if (workers == 0) stopped_ = true;
}

void Prefetcher::atLeast(unsigned workers) {
  if (stopped_ || workers <= fewest_) return;
  fewest_ = workers;
  most_ = std::max(most_, workers);
  {
    std::lock_guard lock(mutex_);
    active_ = std::max(active_, workers);
  }
  addWorkers(workers);
  queued_.notify_all();
}

void Prefetcher::addWorkers(unsigned count) {
  while (workers_.size() < count) {
    const auto index = static_cast<unsigned>(workers_.size());
    workerFiles_.push_back(makeFiles_());
    FileSystem& files = *workerFiles_.back();
    workers_.emplace_back([this, &files, index] { work(files, index); });
  }
}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void Prefetcher::work(FileSystem& files, unsigned index) {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || (index < active_ && next_ < tail_); });
    if (stop_) return;
    const std::uint64_t first = next_;
    const std::uint64_t last = next_ = std::min(tail_, next_ + kBatch);
    lock.unlock();
    const std::uint32_t began = clock_ != nullptr ? clock_->milliseconds() : 0;
    for (std::uint64_t i = first; i < last; ++i) fetch(files, slot(i));
    const std::uint32_t took = clock_ != nullptr ? clock_->milliseconds() - began : 0;
    lock.lock();
    for (std::uint64_t i = first; i < last; ++i) slot(i).done.store(true, std::memory_order_release);
    fetched_ += last - first;
    fetchingMs_ += took;
    if (scanWaits_) done_.notify_one();
  }
}

// Exactly the serial scan's calls for one entry: the size, and for a file
// the scan will read, one open, one read and the close. The open keeps the
// same rules, so the run's log is no more readable here.
void Prefetcher::fetch(FileSystem& files, Slot& taken) {
  taken.size = files.fileSize(taken.path, taken.in);
  taken.tried = taken.opened = false;
  taken.length = 0;
  if (!willRead_(taken.size, taken.path)) return;
  taken.tried = true;
  const FileHandle file = files.openForReading(taken.path, taken.in);
  if (!file.valid()) return;
  taken.header.resize(headerSize_);
  taken.length = files.readStart(file, taken.header.data(), headerSize_);
  files.close(file);
  taken.opened = true;
}

// Fills the free part of the ring from the table, which may still be
// growing: what is not there yet is taken on a later call. Slots from tail_
// on belong to this thread alone until tail_ moves past them. They are
// published a quarter of the ring at a time, so the ring's lock and the
// workers' wake-ups are not paid per file, nor per directory while the walk
// adds a few files at a time; sooner when the scan `waits` for them and
// little is published ahead of it (the table's last files).
void Prefetcher::refill(bool waits) {
  const std::uint64_t limit = head_ + slots_.size();
  while (filled_ < limit && upcoming_.next()) {
    Slot& free = slot(filled_++);
    free.path.assign(upcoming_.path());
    free.in = upcoming_.directory();
    free.done.store(false, std::memory_order_relaxed);
  }
  const std::uint64_t step = std::max<std::size_t>(slots_.size() / 4, 1);
  const std::uint64_t count = filled_ - tail_;
  if (count == 0 || (count < step && !(waits && tail_ - head_ < step))) return;
  {
    std::lock_guard lock(mutex_);
    tail_ = filled_;
  }
  // All of them: one woken alone might be a worker the pool has stood down.
  queued_.notify_all();
}

// Growing is tried only while a fetch takes long enough that its worker
// must be waiting for the disk: on a warm cache the workers are busy on
// the processors, and more of them only queue up, however the rate moves
// from one sample to the next as the tree's directories differ; once the
// fetches are quick again the pool goes back to its first count. A step
// doubles the pool, so a cold disk gets its many requests within a few
// samples, and is kept while it raises the rate by a worthwhile share; a
// step that did not is taken back and left alone for a few samples, then
// tried again, since the cache may have gone cold (or warm) meanwhile.
void Prefetcher::adjust() {
  if (clock_ == nullptr || most_ <= fewest_ || ++calls_ % kCallsPerLook != 0) return;
  const std::uint32_t now = clock_->milliseconds();
  std::unique_lock lock(mutex_);
  if (!sampling_) {
    sampling_ = true;
    sampleStart_ = now;
    sampleFetched_ = fetched_;
    return;
  }
  const std::uint32_t elapsed = now - sampleStart_;
  if (elapsed < kSampleMs) return;
  const std::uint64_t files = fetched_ - sampleFetched_;
  const double rate = static_cast<double>(files) / elapsed;
  const bool waitingOnDisk = files > 0 && (fetchingMs_ - sampleFetchingMs_) * 1000 >= files * kDiskBoundMicros;
  sampleStart_ = now;
  sampleFetched_ = fetched_;
  sampleFetchingMs_ = fetchingMs_;
  unsigned next = active_;
  if (!waitingOnDisk) {
    next = fewest_;
    settled_ = 0;
  } else if (grew_) {
    if (rate > lastRate_ * kWorthGrowing) {
      next = std::min(most_, active_ * 2);
    } else {
      next = beforeStep_;
      settled_ = kSettleSamples;
    }
  } else if (settled_ > 0) {
    --settled_;
  } else {
    next = std::min(most_, active_ * 2);
  }
  if (next > active_) beforeStep_ = active_;
  grew_ = next > active_;
  lastRate_ = rate;
  active_ = next;
  lock.unlock();
  if (grew_) {
    addWorkers(next);
    queued_.notify_all();
  }
}

void Prefetcher::awaitDone(Slot& waited) {
  if (waited.done.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_);
  scanWaits_ = true;
  done_.wait(lock, [&] { return waited.done.load(std::memory_order_acquire); });
  scanWaits_ = false;
}

void Prefetcher::stop() {
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    taken = next_;
    tail_ = next_;
  }
  filled_ = tail_;
  for (std::uint64_t i = head_; i < taken; ++i) awaitDone(slot(i));
  head_ = taken;
  stopped_ = true;
  atHead_ = readingHead_ = false;
}

const Prefetcher::Slot* Prefetcher::answered(std::string_view path) {
  if (stopped_ || !atHead_ || head_ == tail_) return nullptr;
  const Slot& head = slot(head_);
  return head.path == path ? &head : nullptr;
}

bool Prefetcher::nextFetched() {
  if (stopped_) return false;
  if (atHead_) ++head_;
  atHead_ = false;
  refill(false);
  return head_ < tail_ && slot(head_).done.load(std::memory_order_acquire);
}

std::int64_t Prefetcher::fileSize(std::string_view path, const ListedDirectory& in) {
  if (!stopped_) {
    if (atHead_) ++head_;
    atHead_ = false;
    // A scan that takes fetched files (while the walk lists) publishes in
    // steps only; one that is about to wait may publish the last few.
    refill(!(head_ < tail_ && slot(head_).done.load(std::memory_order_acquire)));
    adjust();
    if (head_ < tail_ && slot(head_).path == path) {
      Slot& head = slot(head_);
      awaitDone(head);
      atHead_ = true;
      return head.size;
    }
    stop();
  }
  return scan_.fileSize(path, in);
}

FileHandle Prefetcher::openForReading(std::string_view path, const ListedDirectory& in) {
  const Slot* head = answered(path);
  if (head == nullptr || !head->tried || readingHead_) return scan_.openForReading(path, in);
  if (!head->opened) return {};
  readingHead_ = true;
  return FileHandle{kFetchedHandle};
}

std::size_t Prefetcher::readStart(FileHandle file, unsigned char* buffer, std::size_t size) {
  if (file.id != kFetchedHandle) return scan_.readStart(file, buffer, size);
  const Slot& head = slot(head_);
  if (head.length == kReadFailed) return kReadFailed;
  const std::size_t count = std::min(size, head.length);
  std::memcpy(buffer, head.header.data(), count);
  return count;
}

void Prefetcher::close(FileHandle file) {
  if (file.id == kFetchedHandle) {
    readingHead_ = false;
    return;
  }
  scan_.close(file);
}

}  // namespace direvive
