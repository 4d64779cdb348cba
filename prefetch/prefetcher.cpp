#include "prefetch/prefetcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include "platform/threads.h"

namespace direvive {
namespace {

// Workers take this many files at a time, so the prefetcher's lock is not
// taken per file and an io_uring source answers many in one system call; it
// is also the batch whose leased files wait together.
constexpr std::uint64_t kBatch = 128;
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

unsigned nextPoolSize(PoolGrowth& growth, const GrowthSample& sample) {
  const double rate = sample.elapsedMs == 0 ? 0 : static_cast<double>(sample.files) / sample.elapsedMs;
  const bool waitingOnDisk = sample.files > 0 && sample.fetchingMs * 1000 >= sample.files * kDiskBoundMicros;
  const unsigned doubled = std::min(growth.most, std::max(growth.active * 2, 1u));
  unsigned next = growth.active;
  if (!waitingOnDisk) {
    next = growth.fewest;
    growth.settled = 0;
  } else if (growth.grew) {
    if (rate > growth.lastRate * kWorthGrowing) {
      next = doubled;
    } else {
      next = growth.beforeStep;
      growth.settled = kSettleSamples;
    }
  } else if (growth.settled > 0) {
    --growth.settled;
  } else {
    next = doubled;
  }
  next = std::max(next, growth.fewest);
  if (next > growth.active) growth.beforeStep = growth.active;
  growth.grew = next > growth.active;
  growth.lastRate = rate;
  growth.active = next;
  return next;
}

// Everything the workers touch, the table whose names the slots point into
// among it: a worker that outlives the prefetcher keeps it.
struct Prefetcher::State {
  State(std::shared_ptr<const FileTable> owner, std::size_t window, std::size_t header, Clock* workClock,
        unsigned workers, std::function<void(std::uint64_t)> onReady, std::shared_ptr<const void> keep)
      : kept(std::move(keep)),
        table(std::move(owner)),
        slots(std::max<std::size_t>(window, 1)),
        done(new std::atomic<bool>[slots.size()]),
        headers(new unsigned char[slots.size() * header]),
        clock(workClock),
        ready(std::move(onReady)),
        active(workers) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i].header = headers.get() + i * header;
      done[i].store(false, std::memory_order_relaxed);
    }
  }

  Fetch& slot(std::uint64_t index) { return slots[index % slots.size()]; }
  std::atomic<bool>& doneAt(std::uint64_t index) { return done[index % slots.size()]; }

  // Made first, so it goes last.
  const std::shared_ptr<const void> kept;
  const std::shared_ptr<const FileTable> table;
  std::vector<Fetch> slots;
  // Set under mutex by the worker once its slot is final.
  const std::unique_ptr<std::atomic<bool>[]> done;
  // Left unwritten until a fetch fills a slot: setting every page of the
  // window at the start would cost the run's first moments a fault each.
  const std::unique_ptr<unsigned char[]> headers;
  Clock* const clock;
  const std::function<void(std::uint64_t)> ready;
  // Set when the prefetcher ends: a source may leave the rest of its batch.
  std::atomic<bool> stopping{false};
  // Set with `failure`, so the scan need not take the lock to look.
  std::atomic<bool> failed{false};

  std::mutex mutex;  // guards everything below
  std::condition_variable queued;
  std::condition_variable doneCv;
  Crew crew;
  // [next, tail) are published and not yet taken by a worker.
  std::uint64_t next = 0;
  std::uint64_t tail = 0;
  bool stop = false;
  bool scanWaits = false;
  unsigned active;             // workers whose index is lower take work
  std::uint64_t slotsDone = 0;   // so far
  std::uint64_t fetchingMs = 0;  // the workers' time fetching them, summed
  std::exception_ptr failure;
};

Prefetcher::Prefetcher(FetchSource& own, const SourceFactory& makeSource, std::shared_ptr<const FileTable> table,
                       std::size_t headerSize, unsigned workers, const PrefetchOptions& options)
    : own_(own),
      makeSource_(makeSource),
      state_(std::make_shared<State>(table, options.window, headerSize,
                                     workers > 0 ? options.growth.clock : nullptr, workers, options.ready,
                                     options.keep)),
      upcoming_(table->reader()),
      directories_(std::max<std::size_t>(options.directories, 1)),
      clock_(state_->clock),
      firstOfRun_(state_->slots.size(), 0) {
  growth_.active = growth_.fewest = workers;
  growth_.most = clock_ != nullptr ? std::max(workers, options.growth.mostWorkers) : workers;
  addWorkers(workers);
  std::lock_guard lock(state_->mutex);
  state_->active = started_;
  growth_.active = growth_.fewest = started_;
}

Prefetcher::~Prefetcher() {
  State& state = *state_;
  state.stopping.store(true, std::memory_order_relaxed);
  std::unique_lock lock(state.mutex);
  state.stop = true;
  state.queued.notify_all();
  state.crew.waitForTheIdle(lock);
}

unsigned Prefetcher::workers() const { return started_; }

void Prefetcher::addWorkers(unsigned count) {
  while (started_ < count && !cannotStart_) {
    std::shared_ptr<FetchSource> source = makeSource_();
    const unsigned index = started_;
    const bool made = state_->crew.start(state_->mutex, state_,
                                         [state = state_.get(), source, index] { work(*state, *source, index); });
    if (!made) {
      // The pool stays as it is: the system has no more threads to give.
      cannotStart_ = true;
      growth_.most = started_;
      break;
    }
    ++started_;
  }
}

void Prefetcher::work(State& state, FetchSource& source, unsigned index) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.queued.wait(lock, [&] { return state.stop || (index < state.active && state.next < state.tail); });
    if (state.stop) return;
    // A batch never wraps around the window, so it is one span of slots.
    const std::uint64_t first = state.next;
    const std::uint64_t windowEnd = (first / state.slots.size() + 1) * state.slots.size();
    const std::uint64_t last = std::min({state.tail, first + kBatch, windowEnd});
    state.next = last;
    ++state.crew.busy;
    lock.unlock();
    const std::uint32_t began = state.clock != nullptr ? state.clock->milliseconds() : 0;
    std::exception_ptr failure;
    try {
      source.fetch(std::span<Fetch>(&state.slot(first), last - first), state.stopping);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::uint32_t took = state.clock != nullptr ? state.clock->milliseconds() - began : 0;
    lock.lock();
    --state.crew.busy;
    for (std::uint64_t i = first; i < last; ++i) state.doneAt(i).store(true, std::memory_order_release);
    state.slotsDone += last - first;
    state.fetchingMs += took;
    if (failure && !state.failure) {
      state.failure = failure;
      state.failed.store(true, std::memory_order_release);
    }
    if (state.scanWaits) state.doneCv.notify_one();
    if (state.stop) state.crew.left.notify_all();
    if (state.ready) state.ready(state.slotsDone);
  }
}

void Prefetcher::raiseFloor(unsigned workers) {
  if (started_ == 0 || workers <= growth_.fewest) return;
  addWorkers(workers);
  // What the walk's sampling saw belongs to another pool: the floor is
  // new, and the next sample starts from it.
  growth_ = PoolGrowth{std::max(growth_.active, started_), started_, std::max(growth_.most, started_)};
  sampling_ = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->active = growth_.active;
  }
  state_->queued.notify_all();
}

// Fills the free part of the window from the table, which may still be
// growing: what is not there yet is taken on a later call. Slots from the
// published tail on belong to this thread alone until it moves past them.
// They are published a quarter of the window at a time, so the lock
// and the workers' wake-ups are not paid per file, nor per directory while
// the walk adds a few files at a time; sooner when the scan `waits` for
// them and little is published ahead of it (the table's last files).
void Prefetcher::refill(bool waits) {
  State& state = *state_;
  const std::uint64_t limit = head_ + state.slots.size();
  while (filled_ < limit) {
    if (!pending_) {
      if (!upcoming_.next()) break;
      pending_ = true;
    }
    const PlaceRef& place = upcoming_.directory();
    const bool newRun = filled_ == head_ || place.get() != lastFilled_;
    // The directories the window names stay held: past its share of the
    // run's descriptors it waits for the scan.
    if (newRun && runs_ >= directories_ && filled_ > head_) break;
    Fetch& free = state.slot(filled_);
    free.directory = place;
    free.name = upcoming_.name();
    free.skip = upcoming_.mark() != FileMark::None;
    free.size = kSizeNothingThere;
    free.candidate = false;
    free.length = 0;
    free.trouble = {};
    state.doneAt(filled_).store(false, std::memory_order_relaxed);
    firstOfRun_[filled_ % firstOfRun_.size()] = newRun;
    if (newRun) ++runs_;
    lastFilled_ = place.get();
    ++filled_;
    pending_ = false;
  }
  const std::uint64_t tail = state.tail;  // only this thread moves it
  // A window cut short by its directories is published in quarters of
  // what it holds.
  const std::uint64_t window = runs_ >= directories_ ? filled_ - head_ : state.slots.size();
  const std::uint64_t step = std::max<std::uint64_t>(window / 4, 1);
  const std::uint64_t count = filled_ - tail;
  // Without workers, only the scan fetches: nobody to wake for less.
  if (count == 0 || (count < step && !(waits && tail - head_ < step) && started_ > 0)) return;
  {
    std::lock_guard lock(state.mutex);
    state.tail = filled_;
  }
  // All of them: one woken alone might be a worker the pool has stood down.
  state.queued.notify_all();
}

// The slot taken last goes back to the window; its place no longer keeps a
// directory held.
void Prefetcher::release() {
  if (!taken_) return;
  taken_ = false;
  State& state = *state_;
  state.slot(head_).directory.reset();
  const std::size_t size = firstOfRun_.size();
  if (firstOfRun_[head_ % size]) --runs_;
  ++head_;
  if (head_ < filled_ && !firstOfRun_[head_ % size]) {
    firstOfRun_[head_ % size] = 1;
    ++runs_;
  }
}

// Growing is tried only while the pool may grow; see nextPoolSize.
void Prefetcher::adjust() {
  if (clock_ == nullptr || growth_.most <= growth_.fewest || ++calls_ % kCallsPerLook != 0) return;
  const std::uint32_t now = clock_->milliseconds();
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (!sampling_) {
    sampling_ = true;
    sampleStart_ = now;
    sampleDone_ = state.slotsDone;
    sampleFetchingMs_ = state.fetchingMs;
    return;
  }
  const std::uint32_t elapsed = now - sampleStart_;
  if (elapsed < kSampleMs) return;
  const GrowthSample sample{elapsed, state.slotsDone - sampleDone_, state.fetchingMs - sampleFetchingMs_};
  sampleStart_ = now;
  sampleDone_ = state.slotsDone;
  sampleFetchingMs_ = state.fetchingMs;
  const unsigned before = growth_.active;
  const unsigned next = nextPoolSize(growth_, sample);
  state.active = next;
  lock.unlock();
  if (next > before) {
    addWorkers(next);
    if (started_ < next) {
      growth_.active = started_;
      std::lock_guard relock(state.mutex);
      state.active = started_;
    }
    state.queued.notify_all();
  }
}

// The slot the scan takes next, once it is fetched. Without workers the
// scan's own thread fetches a batch at a time, as they would.
void Prefetcher::awaitDone(std::uint64_t index) {
  State& state = *state_;
  if (!state.doneAt(index).load(std::memory_order_acquire)) {
    std::unique_lock lock(state.mutex);
    if (started_ == 0 && state.next <= index && index < state.tail) {
      const std::uint64_t first = state.next;
      const std::uint64_t windowEnd = (first / state.slots.size() + 1) * state.slots.size();
      const std::uint64_t last = std::min({state.tail, first + kBatch, windowEnd});
      state.next = last;
      lock.unlock();
      own_.fetch(std::span<Fetch>(&state.slot(first), last - first), state.stopping);
      lock.lock();
      for (std::uint64_t i = first; i < last; ++i) state.doneAt(i).store(true, std::memory_order_release);
      state.slotsDone += last - first;
    }
    state.scanWaits = true;
    state.doneCv.wait(lock, [&] { return state.doneAt(index).load(std::memory_order_acquire); });
    state.scanWaits = false;
  }
  if (!state.failed.load(std::memory_order_acquire)) return;
  std::exception_ptr failure;
  {
    std::lock_guard lock(state.mutex);
    failure = state.failure;
  }
  std::rethrow_exception(failure);
}

bool Prefetcher::nextReady() {
  release();
  refill(false);
  return head_ < state_->tail && state_->doneAt(head_).load(std::memory_order_acquire);
}

const Fetch& Prefetcher::take() {
  release();
  // A scan that takes fetched files (while the walk lists) publishes in
  // steps only; one that is about to wait may publish the last few.
  refill(!(head_ < state_->tail && state_->doneAt(head_).load(std::memory_order_acquire)));
  adjust();
  awaitDone(head_);
  taken_ = true;
  return state_->slot(head_);
}

}  // namespace direvive
