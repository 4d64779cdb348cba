#include "platform/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "platform/system.h"

namespace direvive {
namespace {

// A handle that no platform gives out (invalid is -1): the scan is reading
// the head slot's fetched bytes.
constexpr std::intptr_t kFetchedHandle = -2;
// Workers take this many paths at a time, so the ring's lock is not taken
// per file.
constexpr std::uint64_t kBatch = 8;

// A slot's state turning to `done` is waited for with std::atomic's wait,
// except under mingw-w64, whose libstdc++ (GCC 12) can miss the wake-up
// there and leave the scan waiting for ever; a condition variable serves
// instead.
#ifdef __MINGW32__
std::mutex doneMutex;
std::condition_variable doneChanged;

void markDone(std::atomic<int>& state, int done) {
  {
    std::lock_guard lock(doneMutex);
    state.store(done, std::memory_order_release);
  }
  doneChanged.notify_all();
}

void awaitDone(const std::atomic<int>& state, int done) {
  if (state.load(std::memory_order_acquire) == done) return;
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return state.load(std::memory_order_acquire) == done; });
}
#else
void markDone(std::atomic<int>& state, int done) {
  state.store(done, std::memory_order_release);
  state.notify_one();
}

void awaitDone(const std::atomic<int>& state, int done) {
  for (int now = state.load(std::memory_order_acquire); now != done; now = state.load(std::memory_order_acquire)) {
    state.wait(now, std::memory_order_acquire);
  }
}
#endif

}  // namespace

ReadAheadFileSystem::ReadAheadFileSystem(const Factory& makeSerial, unsigned workers, std::size_t window)
    : serial_(makeSerial()), slots_(window) {
  for (unsigned i = 0; i < workers; ++i) workerFiles_.push_back(makeSerial());
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(*workerFiles_[i]); });
}

ReadAheadFileSystem::~ReadAheadFileSystem() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ReadAheadFileSystem::work(FileSystem& files) {
  for (;;) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stop_ || next_ < tail_; });
      if (stop_) return;
      first = next_;
      last = next_ = std::min(tail_, next_ + kBatch);
      for (std::uint64_t i = first; i < last; ++i) slot(i).state.store(kWorking, std::memory_order_relaxed);
    }
    for (std::uint64_t i = first; i < last; ++i) {
      Slot& taken = slot(i);
      fetch(files, taken);
      markDone(taken.state, kDone);
    }
  }
}

// Exactly the serial scan's calls for one entry, at one moment: the size,
// and for a file the scan will read, one open, one read and the close. The
// open takes the same rules, so the finding log is no more readable here.
void ReadAheadFileSystem::fetch(FileSystem& files, Slot& taken) {
  taken.size = files.fileSize(taken.path);
  taken.tried = taken.opened = false;
  taken.length = 0;
  if (!willRead_(taken.size, taken.path)) return;
  taken.tried = true;
  const FileHandle file = files.openForReading(taken.path);
  if (!file.valid()) return;
  taken.header.resize(headerSize_);
  taken.length = files.readStart(file, taken.header.data(), headerSize_);
  files.close(file);
  taken.opened = true;
}

void ReadAheadFileSystem::expect(UpcomingPaths* upcoming, WillRead willRead, std::size_t headerSize) {
  endHint();
  if (upcoming == nullptr || willRead == nullptr) return;
  upcoming_ = upcoming;
  willRead_ = willRead;
  headerSize_ = headerSize;
  refill();
}

// Waits for what the workers took, so no slot is changed beneath a hint
// that has ended.
void ReadAheadFileSystem::endHint() {
  if (upcoming_ == nullptr) return;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    taken = next_;
    tail_ = next_;
  }
  for (std::uint64_t i = head_; i < taken; ++i) {
    awaitDone(slot(i).state, kDone);
  }
  head_ = taken;
  upcoming_ = nullptr;
  atHead_ = readingHead_ = false;
}

// Fills the free part of the ring from the upcoming paths. The slots beyond
// tail_ belong to this thread alone until tail_ moves past them.
void ReadAheadFileSystem::refill() {
  if (upcoming_ == nullptr) return;
  std::uint64_t end = tail_;
  const std::uint64_t limit = head_ + slots_.size();
  // Refilling in larger steps keeps the ring's lock off the per-file path.
  if (limit - end < slots_.size() / 4 && end != head_) return;
  while (end < limit) {
    Slot& free = slot(end);
    if (!upcoming_->next(free.path)) break;
    free.state.store(kQueued, std::memory_order_relaxed);
    ++end;
  }
  if (end == tail_) return;
  {
    std::lock_guard lock(mutex_);
    tail_ = end;
  }
  queued_.notify_all();
}

ReadAheadFileSystem::Slot* ReadAheadFileSystem::answered(std::string_view path) {
  if (upcoming_ == nullptr || !atHead_ || head_ == tail_) return nullptr;
  Slot& head = slot(head_);
  return head.path == path ? &head : nullptr;
}

std::int64_t ReadAheadFileSystem::fileSize(std::string_view path) {
  if (upcoming_ != nullptr) {
    if (atHead_) ++head_;
    atHead_ = false;
    refill();
    if (head_ < tail_ && slot(head_).path == path) {
      Slot& head = slot(head_);
      awaitDone(head.state, kDone);
      atHead_ = true;
      return head.size;
    }
    // Asked out of the hinted order: the hint no longer holds.
    endHint();
  }
  return serial_->fileSize(path);
}

FileHandle ReadAheadFileSystem::openForReading(std::string_view path) {
  const Slot* head = answered(path);
  if (head == nullptr || !head->tried || readingHead_) return serial_->openForReading(path);
  if (!head->opened) return {};
  readingHead_ = true;
  return FileHandle{kFetchedHandle};
}

std::size_t ReadAheadFileSystem::readStart(FileHandle file, unsigned char* buffer, std::size_t size) {
  if (file.id != kFetchedHandle) return serial_->readStart(file, buffer, size);
  const Slot& head = slot(head_);
  const std::size_t count = std::min(size, head.length);
  std::memcpy(buffer, head.header.data(), count);
  return count;
}

void ReadAheadFileSystem::close(FileHandle file) {
  if (file.id == kFetchedHandle) {
    readingHead_ = false;
    return;
  }
  serial_->close(file);
}

std::unique_ptr<FileSystem> makeFileSystem(ReadAhead readAhead) {
  if (readAhead == ReadAhead::Off) return makeSerialFileSystem();
  // Enough threads to keep a cold disk's queue full; on a warm cache the
  // extra ones merely wait.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = std::clamp(2 * cores, 4u, 16u);
  constexpr std::size_t kWindow = 4096;
  return std::make_unique<ReadAheadFileSystem>(makeSerialFileSystem, workers, kWindow);
}

}  // namespace direvive
