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
// per file: at 8 a million warm files spent a tenth of the walk on it.
constexpr std::uint64_t kBatch = 32;
// A listing with more names than this is left to the walk's own thread:
// what is held ahead stays small whatever one directory holds.
constexpr std::size_t kNamesPerListing = 256 * 1024;
// More threads listing at once than this only queue up on the lock: a warm
// directory is read in microseconds.
constexpr unsigned kListers = 4;
constexpr std::uint32_t kNoLineage = UINT32_MAX;
// Handles no platform gives out for an enumeration: -2 and below are the
// enumerations read from listings made ahead.
constexpr std::intptr_t kFirstServed = -2;

bool isSelfOrParent(std::string_view name) { return name == "." || name == ".."; }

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

ReadAheadFileSystem::ReadAheadFileSystem(const Factory& makeSerial, unsigned workers, std::size_t window,
                                         std::size_t listingsAhead)
    : serial_(makeSerial()), slots_(window), listingsAhead_(listingsAhead) {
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
      queued_.wait(lock, [this] { return stop_ || next_ < tail_ || listingWanted(); });
      if (stop_) return;
      if (next_ == tail_) {
        listQueued(files, lock);
        continue;
      }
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

bool ReadAheadFileSystem::listingWanted() const {
  return !toList_.empty() && listedAhead_ < listingsAhead_ && listing_ < kListers;
}

// Under mutex_. A worker that has listed a directory goes on with the next
// by itself, so only idle ones are woken, and no more than may list: waking
// every thread for each directory costs more than reading it.
void ReadAheadFileSystem::wakeListers() {
  if (!listingWanted()) return;
  for (unsigned idle = listing_ + 1; idle < kListers; ++idle) queued_.notify_one();
}

// Lists queued directories, first in the walk's order first, with `lock`
// released while listing; taking the next under the same lock as posting
// the last keeps the lock's traffic to once per directory.
void ReadAheadFileSystem::listQueued(FileSystem& files, std::unique_lock<std::mutex>& lock) {
  std::vector<std::string> subdirectories;
  while (!stop_ && next_ == tail_ && listingWanted()) {
    const auto first = toList_.begin();
    const std::string path = std::move(first->second);
    toList_.erase(first);
    const auto found = listings_.find(path);
    // The walk got there first and lists it itself.
    if (found == listings_.end() || found->second->state != Listed::Queued) continue;
    Listed& listed = *found->second;
    listed.state = Listed::Working;
    ++listedAhead_;
    ++listing_;
    lock.unlock();
    subdirectories.clear();
    const Listed::State state = listAhead(files, path, listed, subdirectories);
    lock.lock();
    --listing_;
    listed.state = state;
    if (listed.state == Listed::Done && listed.start.listing != Listing::Failed) {
      queueBelow(path, listed.order, listed.parent, listed.start.identity, subdirectories);
      wakeListers();
    }
    // Only the walk's thread waits for a listing.
    listed_.notify_one();
  }
}

// The walk's own calls for one directory, at one moment: begin, every
// entry's name and kind, finish.
ReadAheadFileSystem::Listed::State ReadAheadFileSystem::listAhead(FileSystem& files, const std::string& path,
                                                                 Listed& listed,
                                                                 std::vector<std::string>& subdirectories) {
  listed.start = files.beginEnumeration(path);
  Listed::State state = Listed::Done;
  if (listed.start.listing != Listing::Failed) {
    const Enumeration enumeration = listed.start.enumeration;
    while (files.nextEntry(enumeration)) {
      const std::string_view name = files.entryName(enumeration);
      const EntryKind kind = files.entryKind(enumeration);
      if (listed.names.size() + name.size() > kNamesPerListing) {
        state = Listed::TooLarge;
        break;
      }
      listed.entries.push_back({static_cast<std::uint32_t>(listed.names.size()),
                                static_cast<std::uint32_t>(name.size()), kind});
      listed.names.append(name);
      if (kind == EntryKind::Directory && !isSelfOrParent(name)) subdirectories.emplace_back(name);
    }
    listed.complete = files.finishEnumeration(enumeration);
  }
  if (state == Listed::TooLarge) {
    listed.names = {};
    listed.entries = {};
    subdirectories.clear();
  }
  return state;
}

void ReadAheadFileSystem::queueBelow(std::string_view path, std::string_view order, std::uint32_t parent,
                                     const DirectoryIdentity& identity, std::vector<std::string>& subdirectories) {
  for (std::uint32_t above = parent; above != kNoLineage; above = lineage_[above].parent) {
    if (lineage_[above].identity == identity) return;
  }
  lineage_.push_back({identity, parent});
  const auto self = static_cast<std::uint32_t>(lineage_.size() - 1);
  for (std::uint32_t position = 0; position < subdirectories.size(); ++position) {
    const std::string& name = subdirectories[position];
    std::string child;
    child.reserve(path.size() + name.size() + 1);
    child.append(path).append(name).push_back(kPathSeparator);
    auto [where, added] = listings_.try_emplace(child);
    if (!added) continue;
    Listed& listed = *(where->second = std::make_unique<Listed>());
    listed.parent = self;
    listed.order.reserve(order.size() + 4);
    listed.order.assign(order);
    for (int shift = 24; shift >= 0; shift -= 8) listed.order.push_back(static_cast<char>(position >> shift));
    toList_.emplace(listed.order, std::move(child));
  }
}

// The walk's thread takes the lock once per directory while workers post
// listings under it for a moment each: waiting a little beats sleeping and
// being woken, which costs more than reading a directory.
std::unique_lock<std::mutex> ReadAheadFileSystem::lockSoon() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  for (int tries = 0; !lock.owns_lock() && tries < 1000; ++tries) {
    std::this_thread::yield();
    lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

EnumerationStart ReadAheadFileSystem::beginEnumeration(std::string_view directory) {
  std::unique_ptr<Listed> taken;
  std::uint32_t parent = kNoLineage;
  std::string order;
  {
    std::unique_lock lock = lockSoon();
    const std::string key(directory);
    auto found = listings_.find(key);
    if (found != listings_.end()) {
      if (found->second->state == Listed::Queued) {
        parent = found->second->parent;
        order = std::move(found->second->order);
        listings_.erase(found);
      } else {
        Listed* listed = found->second.get();
        // A listing takes microseconds: yielding for it beats sleeping.
        for (int tries = 0; listed->state == Listed::Working; ++tries) {
          if (tries < 1000) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
          } else {
            listed_.wait(lock);
          }
        }
        // Workers may have added listings while this thread waited.
        found = listings_.find(key);
        taken = std::move(found->second);
        listings_.erase(found);
        // Workers are woken once half the listings ahead have been taken,
        // not for each.
        if (--listedAhead_ == listingsAhead_ / 2) wakeListers();
        if (taken->state == Listed::TooLarge) {
          parent = taken->parent;
          order = std::move(taken->order);
          taken.reset();
        }
      }
    }
  }
  if (taken != nullptr) {
    EnumerationStart start = taken->start;
    if (start.listing == Listing::Failed) return start;
    std::size_t index = 0;
    while (index < served_.size() && served_[index].listed != nullptr) ++index;
    if (index == served_.size()) served_.emplace_back();
    served_[index] = Served{std::move(taken)};
    start.enumeration.id = kFirstServed - static_cast<std::intptr_t>(index);
    return start;
  }
  const EnumerationStart start = serial_->beginEnumeration(directory);
  if (start.listing == Listing::Failed) return start;
  Recorded* free = recording(Enumeration{});
  if (free == nullptr) free = &recorded_.emplace_back();
  Recorded& recorded = *free;
  recorded.id = start.enumeration.id;
  recorded.path.assign(directory);
  recorded.parent = parent;
  recorded.order = std::move(order);
  recorded.identity = start.identity;
  recorded.subdirectories.clear();
  return start;
}

// The walk holds one enumeration open at a time, so this list stays short.
ReadAheadFileSystem::Recorded* ReadAheadFileSystem::recording(Enumeration enumeration) {
  for (Recorded& recorded : recorded_) {
    if (recorded.id == enumeration.id) return &recorded;
  }
  return nullptr;
}

ReadAheadFileSystem::Served* ReadAheadFileSystem::served(Enumeration enumeration) {
  if (enumeration.id > kFirstServed) return nullptr;
  return &served_[static_cast<std::size_t>(kFirstServed - enumeration.id)];
}

bool ReadAheadFileSystem::nextEntry(Enumeration enumeration) {
  Served* from = served(enumeration);
  if (from == nullptr) return serial_->nextEntry(enumeration);
  if (from->next > from->listed->entries.size()) return false;
  return ++from->next <= from->listed->entries.size();
}

std::string_view ReadAheadFileSystem::entryName(Enumeration enumeration) {
  const Served* from = served(enumeration);
  if (from == nullptr) return serial_->entryName(enumeration);
  const Listed::Entry& entry = from->listed->entries[from->next - 1];
  return std::string_view(from->listed->names).substr(entry.offset, entry.length);
}

EntryKind ReadAheadFileSystem::entryKind(Enumeration enumeration) {
  const Served* from = served(enumeration);
  if (from != nullptr) return from->listed->entries[from->next - 1].kind;
  const EntryKind kind = serial_->entryKind(enumeration);
  Recorded* recorded = recording(enumeration);
  if (kind == EntryKind::Directory && recorded != nullptr) {
    const std::string_view name = serial_->entryName(enumeration);
    if (!isSelfOrParent(name)) recorded->subdirectories.emplace_back(name);
  }
  return kind;
}

// A directory read here has its subdirectories listed ahead, those the walk
// saw: it sees none in a directory it does not go into.
bool ReadAheadFileSystem::finishEnumeration(Enumeration enumeration) {
  if (Served* from = served(enumeration)) {
    const bool complete = from->listed->complete;
    from->listed.reset();
    return complete;
  }
  const bool complete = serial_->finishEnumeration(enumeration);
  Recorded* found = recording(enumeration);
  if (found == nullptr) return complete;
  Recorded& recorded = *found;
  recorded.id = Enumeration{}.id;
  if (recorded.subdirectories.empty()) return complete;
  std::lock_guard lock(mutex_);
  queueBelow(recorded.path, recorded.order, recorded.parent, recorded.identity, recorded.subdirectories);
  wakeListers();
  return complete;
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
  if (head.length == kReadFailed) return kReadFailed;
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
  // Measured on 8 cores, a million files: cold, 16 workers beat 8 (0.16
  // against 0.21 of the floor's time) but warm they lost (0.52 against
  // 0.49), waiting on each other; 8 keep a cold disk busy enough.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = std::clamp(cores, 4u, 8u);
  constexpr std::size_t kWindow = 4096;
  return std::make_unique<ReadAheadFileSystem>(serialFileSystems(), workers, kWindow);
}

}  // namespace direvive
