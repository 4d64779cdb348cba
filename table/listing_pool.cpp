#include "table/listing_pool.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/threads.h"

namespace direvive {

bool onChain(const Place& place, const Identity& identity) {
  for (const Place* at = &place; at != nullptr; at = at->parent.get()) {
    if (at->identity == identity) return true;
  }
  return false;
}

// Everything the workers touch: they share it with the pool, so a worker
// that outlives the pool (still listing a directory nobody wants) keeps it.
struct ListingPool::State {
  struct Request {
    Key key;
    PlaceRef parent;
    std::string name;
    EntryKind kind;
  };
  using Queue = std::map<std::string, Request, std::less<>>;  // by place
  struct Held {
    Key key;
    bool done;
    bool dropped;  // while being listed: discard it when done
    std::unique_ptr<DirectoryListing> record;
    std::exception_ptr failure;
  };

  State(Walked walkedEntry, LeftOut leftOutIdentity, std::uint32_t deepestQueued, std::size_t mostHeld,
        std::size_t mostQueuedBytes)
      : walked(std::move(walkedEntry)),
        leftOut(std::move(leftOutIdentity)),
        deepest(deepestQueued),
        recordsHeld(mostHeld),
        queuedBytes(mostQueuedBytes) {}

  const Walked walked;
  const LeftOut leftOut;
  const std::uint32_t deepest;
  const std::size_t recordsHeld;
  const std::size_t queuedBytes;

  std::mutex mutex;  // guards everything below
  std::condition_variable work;
  std::condition_variable listed;
  Crew crew;
  Queue queued;
  std::unordered_map<Key, Queue::iterator> queuedKeys;
  std::size_t queuedNameBytes = 0;
  Key nextKey = 0;
  std::vector<Held> held;
  std::vector<std::unique_ptr<DirectoryListing>> spare;
  unsigned idle = 0;
  bool walkWaits = false;
  bool stop = false;

  // All under mutex.
  template <class Name>
  Key queue(const PlaceRef& parent, std::size_t count, Name&& nameAndKind, std::string_view parentPlace,
            std::size_t bytes) {
    const Key first = nextKey;
    std::string place;
    for (std::size_t i = 0; i < count; ++i) {
      place.assign(parentPlace);
      appendPlace(place, static_cast<std::uint32_t>(i));
      const auto [name, kind] = nameAndKind(i);
      // Places are unique: each is one position in the walk.
      const auto queuedAt = queued.emplace(place, Request{first + i, parent, std::string(name), kind}).first;
      queuedKeys.emplace(first + i, queuedAt);
    }
    nextKey += count;
    queuedNameBytes += bytes;
    return first;
  }

  void withdraw(Queue::iterator queuedAt) {
    queuedNameBytes -= queuedAt->second.name.size();
    queuedKeys.erase(queuedAt->second.key);
    queued.erase(queuedAt);
  }

  // Keys are handed out in ascending ranges, and a record's children come
  // after it, so dropping goes down a subtree that only ever ends.
  void drop(Key firstKey, std::uint32_t count) {
    const Key end = firstKey + count;
    const auto inRange = [&](Key key) { return key >= firstKey && key < end; };
    for (Key key = firstKey; key < end; ++key) {
      if (const auto queuedAt = queuedKeys.find(key); queuedAt != queuedKeys.end()) withdraw(queuedAt->second);
    }
    for (std::size_t i = 0; i < held.size();) {
      Held& entry = held[i];
      if (!inRange(entry.key) || entry.dropped) {
        ++i;
      } else if (!entry.done) {
        entry.dropped = true;
        ++i;
      } else {
        std::unique_ptr<DirectoryListing> record = std::move(entry.record);
        entry = std::move(held.back());
        held.pop_back();
        const Key below = record->firstChild;
        const std::uint32_t children = record->children;
        recycle(std::move(record));
        if (children > 0) drop(below, children);
        i = 0;
      }
    }
  }

  void recycle(std::unique_ptr<DirectoryListing> record) {
    if (record == nullptr) return;
    record->children = 0;
    // No place is kept alive by a record waiting to be reused.
    record->place.reset();
    spare.push_back(std::move(record));
  }

  std::vector<Held>::iterator find(Key key) {
    return std::find_if(held.begin(), held.end(), [key](const Held& entry) { return entry.key == key; });
  }

  // A worker's request, from taking it to handing its record in.
  struct Job {
    Request request;
    std::string place;  // the request's position in the walk
    DirectoryListing* listing = nullptr;
    std::exception_ptr failure;
  };
  using Child = std::pair<std::string_view, EntryKind>;

  // Under the lock: the first request in the walk's order (the walk needs
  // it soonest), with a held record to list it into. False when memory ran
  // out before it was taken: it stays queued, and the walk lists it itself.
  bool takeFirst(Job& job) {
    const auto first = queued.begin();
    std::unique_ptr<DirectoryListing> record;
    try {
      job.place = first->first;
      if (spare.empty()) {
        record = std::make_unique<DirectoryListing>();
      } else {
        record = std::move(spare.back());
        spare.pop_back();
      }
      held.push_back(Held{first->second.key, false, false, nullptr, nullptr});
    } catch (...) {
      return false;
    }
    job.request = std::move(first->second);
    queuedNameBytes -= job.request.name.size();
    queuedKeys.erase(job.request.key);
    queued.erase(first);
    job.listing = record.get();
    held.back().record = std::move(record);
    return true;
  }

  // Off the lock: lists the request's directory and finds the children the
  // walk will enter, unless the walk would not read it (on its chain, made
  // up, left out by the user's rules) or they lie too deep to queue.
  void list(FileSystem& files, Job& job, std::vector<Child>& below) const {
    DirectoryListing& listing = *job.listing;
    below.clear();
    try {
      listDirectory(files, job.request.parent, job.request.name, job.request.kind, listing,
                    [&](const EnumerationStart& start) {
                      return !start.synthesized && !onChain(*job.request.parent, start.identity) &&
                             !(leftOut && leftOut(start.identity));
                    });
      listing.children = 0;
      if (listing.read && listing.place->depth < deepest) {
        for (std::size_t i = 0; i < listing.entries.size(); ++i) {
          if (walked(listing, i)) below.emplace_back(listing.name(i), listing.entries[i].kind);
        }
      }
    } catch (...) {
      job.failure = std::current_exception();
    }
  }

  // Under the lock: the record is done, and its children are queued when
  // they all fit, so the walk knows either every child's key or none and
  // requests them itself. A record the walk dropped meanwhile is recycled.
  void handIn(Job& job, const std::vector<Child>& below) {
    const auto mine = find(job.request.key);
    if (mine->dropped) {
      std::unique_ptr<DirectoryListing> dropped = std::move(mine->record);
      *mine = std::move(held.back());
      held.pop_back();
      recycle(std::move(dropped));
      if (stop) crew.left.notify_all();
      return;
    }
    std::size_t bytes = 0;
    for (const auto& [name, kind] : below) bytes += name.size();
    if (!job.failure && !below.empty() && queuedNameBytes + bytes <= queuedBytes) {
      try {
        const Key firstChild = queue(
            job.listing->place, below.size(), [&](std::size_t i) { return below[i]; }, job.place, bytes);
        job.listing->children = static_cast<std::uint32_t>(below.size());
        job.listing->firstChild = firstChild;
        if (idle > 0) work.notify_one();
      } catch (...) {
        job.failure = std::current_exception();
      }
    }
    mine->failure = job.failure;
    mine->done = true;
    if (walkWaits) listed.notify_one();
  }
};

ListingPool::ListingPool(const Factory& makeFiles, unsigned workers, Walked walked, std::uint32_t deepest,
                         std::size_t recordsHeld, std::size_t queuedBytes, LeftOut leftOut)
    : state_(std::make_shared<State>(std::move(walked), std::move(leftOut), deepest,
                                     std::max<std::size_t>(recordsHeld, 1), queuedBytes)) {
  for (unsigned i = 0; i < workers; ++i) {
    std::shared_ptr<FileSystem> files = makeFiles();
    if (!state_->crew.start(state_->mutex, state_, [state = state_.get(), files] { work(*state, *files); })) break;
    ++workers_;
  }
}

ListingPool::~ListingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  for (State::Held& held : state_->held) held.dropped = true;
  state_->work.notify_all();
  state_->crew.waitForTheIdle(lock);
}

void ListingPool::appendPlace(std::string& place, std::uint32_t position) {
  for (int shift = 24; shift >= 0; shift -= 8) place.push_back(static_cast<char>((position >> shift) & 0xff));
}

bool ListingPool::request(const PlaceRef& parent, std::span<const std::string_view> names,
                          std::span<const EntryKind> kinds, std::string_view parentPlace, Key& firstKey) {
  if (workers_ == 0 || names.empty()) return false;
  std::size_t bytes = 0;
  for (const std::string_view name : names) bytes += name.size();
  State& state = *state_;
  unsigned toWake = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.queuedNameBytes + bytes > state.queuedBytes) return false;
    firstKey = state.queue(
        parent, names.size(), [&](std::size_t i) { return std::pair{names[i], kinds[i]}; }, parentPlace, bytes);
    toWake = static_cast<unsigned>(std::min<std::size_t>(state.idle, state.queued.size()));
  }
  // Only as many as there is work for: waking every thread for each
  // directory costs more than listing it.
  for (unsigned i = 0; i < toWake; ++i) state.work.notify_one();
  return true;
}

std::unique_ptr<DirectoryListing> ListingPool::take(Key key) {
  if (workers_ == 0) return nullptr;
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (const auto queuedAt = state.queuedKeys.find(key); queuedAt != state.queuedKeys.end()) {
    state.withdraw(queuedAt->second);
    return nullptr;
  }
  auto found = state.find(key);
  if (found == state.held.end()) return nullptr;
  if (!found->done) {
    state.walkWaits = true;
    state.listed.wait(lock, [&] {
      found = state.find(key);
      return found->done;
    });
    state.walkWaits = false;
  }
  std::unique_ptr<DirectoryListing> record = std::move(found->record);
  const std::exception_ptr failure = found->failure;
  *found = std::move(state.held.back());
  state.held.pop_back();
  const bool wake = state.idle > 0 && !state.queued.empty();
  if (failure) {
    state.recycle(std::move(record));
    lock.unlock();
    std::rethrow_exception(failure);
  }
  lock.unlock();
  if (wake) state.work.notify_one();
  return record;
}

void ListingPool::drop(Key firstKey, std::uint32_t count) {
  if (count == 0) return;
  State& state = *state_;
  bool wake = false;
  {
    std::lock_guard lock(state.mutex);
    state.drop(firstKey, count);
    wake = state.idle > 0 && !state.queued.empty();
  }
  if (wake) state.work.notify_one();
}

void ListingPool::giveBack(std::unique_ptr<DirectoryListing> record) {
  if (record == nullptr) return;
  std::lock_guard lock(state_->mutex);
  state_->recycle(std::move(record));
}

// What a worker throws while it makes a record goes with the record to the
// walk, which ends the run as it would for its own; thrown in a record the
// walk dropped, it is nobody's concern.
void ListingPool::work(State& state, FileSystem& files) {
  std::vector<State::Child> below;
  std::unique_lock lock(state.mutex);
  for (;;) {
    ++state.idle;
    state.work.wait(lock, [&] { return state.stop || (!state.queued.empty() && state.held.size() < state.recordsHeld); });
    --state.idle;
    if (state.stop) return;
    State::Job job;
    if (!state.takeFirst(job)) return;
    ++state.crew.busy;
    lock.unlock();
    state.list(files, job, below);
    lock.lock();
    --state.crew.busy;
    state.handIn(job, below);
  }
}

}  // namespace direvive
