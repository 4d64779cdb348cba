// Fetching through io_uring: the steps of each file's fetch (see
// fetch_steps.h), carried out for a batch's files in rounds, each round one
// request per file submitted at once and waited for together, so a batch
// costs a few system calls instead of a few per file, and requests that
// must wait (a cold disk, a slow share) wait side by side in the kernel's
// workers. The ring decides nothing: a file whose answer calls for plain
// calls (a request cancelled or refused for the ring's sake, a lease to
// wait out, a descriptor to let go, the run's own log) is carried on by
// them. A ring whose system call fails for good is given up for the rest
// of the run, and its files go on by plain calls.
//
// In this file, in order:
//   - the ring's set-up: its size, the flags tried, the probe for every
//     operation a fetch asks for (setUp, everythingSupported);
//   - RingMemory: what the kernel may touch while a request is in flight,
//     kept apart so a ring that cannot be reaped is left with it;
//   - RingSource::fetch and fetchPart: a batch cut into parts of a few
//     directories, each pinned once; the steps started for every file, the
//     rounds, then plain calls for what the ring left and the leases set
//     aside; the answers copied into the batch;
//   - rounds, queue: which step of which file goes into the next round,
//     and the request each step makes;
//   - answer, reap, complete: the answers taken as they come, a linked
//     read's held back until the advice before it is answered;
//   - giveUp: a ring whose system call fails for good is reaped or
//     abandoned, and its files go on by plain calls;
//   - ringSources: tried once for the run; each source holds the kernel's
//     workers to its share.
#include <liburing.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fetch_source.h"
#include "platform/fetch_steps.h"
#include "platform/run_posix.h"
#include "platform/system.h"

namespace direvive::posix {
namespace {

// Room for a round of a batch of the prefetcher's (128 files), at most two
// requests each; a larger batch goes in more rounds.
constexpr unsigned kRingEntries = 256;
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_UID;

// Completions wait until the thread asks for them rather than interrupt
// it: cheaper for the kernel. A source's ring is made on the scan's thread
// and used on one thread only, which may be another: it starts disabled,
// and the thread that fetches first through it enables it as its one
// submitter, whose completions then run only while it waits for them. An
// older kernel refuses the flags, one after another.
bool setUp(io_uring& ring, bool oneSubmitter) {
  constexpr unsigned kOneSubmitter =
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
  if (oneSubmitter && ::io_uring_queue_init(kRingEntries, &ring, kOneSubmitter) == 0) return true;
  if (::io_uring_queue_init(kRingEntries, &ring, IORING_SETUP_COOP_TASKRUN) == 0) return true;
  return ::io_uring_queue_init(kRingEntries, &ring, 0) == 0;
}

// Whether the kernel gives everything a fetch asks of it.
bool everythingSupported(io_uring& ring) {
  io_uring_probe* probe = ::io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  bool all = true;
  for (const int op :
       {IORING_OP_STATX, IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_READV, IORING_OP_CLOSE, IORING_OP_FADVISE}) {
    all = all && ::io_uring_opcode_supported(probe, op);
  }
  ::io_uring_free_probe(probe);
  return all;
}

Identity identityOf(const struct statx& status) {
  return {static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
          static_cast<std::uint64_t>(status.stx_ino), true};
}

// What the kernel may still write to or read from while a request is in
// flight: given up with the ring, never freed, when a ring that failed
// cannot be reaped.
struct RingMemory {
  io_uring ring{};
  std::vector<unsigned char> headers;
  std::vector<struct statx> status;
  std::vector<iovec> pieces;
  std::vector<char> names;
};

Found foundOf(const struct statx& status) {
  return {S_ISDIR(status.stx_mode), S_ISREG(status.stx_mode), static_cast<std::int64_t>(status.stx_size),
          identityOf(status), status.stx_uid};
}

// The calls a ring never makes.
bool plainCallsOnly(Call call) { return call == Call::LetGo || call == Call::PastLease || call == Call::LogCopy; }

// io_uring_enter refused for a while (interrupted, the kernel short of
// memory, completions not yet taken) is tried again this many times in a
// row before the ring counts as failed.
constexpr unsigned kMostTries = 64;

// Marks the second of a file's requests in one round.
constexpr std::uint64_t kSecond = std::uint64_t{1} << 63;

bool passing(int result) { return result == -EINTR || result == -EAGAIN || result == -EBUSY; }

class RingSource final : public FetchSource {
 public:
  RingSource(std::shared_ptr<Run> run, const SourceOptions& options, std::unique_ptr<RingMemory> memory)
      : memory_(std::move(memory)),
        run_(std::move(run)),
        options_(options),
        rules_(rulesOfRun(*run_)),
        plain_(*run_) {
    rules_.filter = options_.filter;
    rules_.pageCache = options_.pageCache;
    rules_.leases = options_.leases;
    for (std::size_t i = 0; i < kPinnedByRing; ++i) pins_.push_back(std::make_unique<PinnedPlace>(run_->held));
  }
  ~RingSource() override {
    pins_.clear();
    if (memory_ != nullptr) ::io_uring_queue_exit(&memory_->ring);
  }
  RingSource(const RingSource&) = delete;
  RingSource& operator=(const RingSource&) = delete;

  void fetch(std::span<Fetch> batch, const std::atomic<bool>& stop) override {
    if (memory_ != nullptr && (memory_->ring.flags & IORING_SETUP_R_DISABLED) != 0) {
      // Nothing is in flight yet: a ring that cannot be enabled goes now.
      memory_->ring.flags &= ~IORING_SETUP_R_DISABLED;
      // liburing 2.3 declares io_uring_enable_rings but does not export it.
      if (::syscall(__NR_io_uring_register, memory_->ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) {
        ::io_uring_queue_exit(&memory_->ring);
        memory_.reset();
      }
    }
    std::size_t begin = 0;
    while (begin < batch.size() && !stop.load(std::memory_order_relaxed)) {
      // A part: the files of at most kPinnedByRing directories.
      std::size_t end = begin;
      std::size_t places = 0;
      const Place* last = nullptr;
      for (; end < batch.size(); ++end) {
        if (batch[end].directory.get() == last) continue;
        if (places == kPinnedByRing) break;
        ++places;
        last = batch[end].directory.get();
      }
      fetchPart(batch.subspan(begin, end - begin));
      begin = end;
    }
  }

 private:
  void fetchPart(std::span<Fetch> part) {
    files_.assign(part.size(), FileFetch{});
    answered_.assign(part.size(), 0);
    second_.assign(part.size(), Second{});
    names_.clear();
    std::vector<int> directories(part.size(), -1);
    std::vector<std::size_t> nameAt(part.size(), 0);
    // Each directory pinned once for its files; what cannot be reached
    // is no more the directory listed, and its files are not looked at.
    std::size_t pin = 0;
    const Place* last = nullptr;
    int directory = -1;
    Trouble unreached;
    for (std::size_t i = 0; i < part.size(); ++i) {
      Fetch& fetch = part[i];
      if (fetch.skip) continue;
      if (fetch.directory.get() != last) {
        last = fetch.directory.get();
        unreached = {};
        directory = static_cast<int>(pins_[pin++]->reach(fetch.directory, unreached));
      }
      if (directory < 0) {
        fetch.trouble = unreached;
        continue;
      }
      directories[i] = directory;
      nameAt[i] = names_.size();
      names_.insert(names_.end(), fetch.name.begin(), fetch.name.end());
      names_.push_back('\0');
    }
    if (memory_ != nullptr) {
      memory_->headers.resize(part.size() * options_.headerSize);
      memory_->status.resize(part.size());
      memory_->pieces.resize(part.size());
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (directories[i] < 0) continue;
      unsigned char* header =
          memory_ != nullptr ? memory_->headers.data() + i * options_.headerSize : part[i].header;
      files_[i].fromSize(rules_, directories[i], names_.data() + nameAt[i], header, options_.headerSize);
    }
    if (memory_ != nullptr) rounds(part);
    // What the ring left (or every file, once it is given up), and then
    // the leases set aside, waited out together after the rest.
    for (FileFetch& file : files_) plain_.carry(file);
    for (FileFetch& file : files_) {
      if (!file.setAside) continue;
      file.resume();
      plain_.carry(file);
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (directories[i] < 0) continue;
      const FileFetch& file = files_[i];
      Fetch& fetch = part[i];
      fetch.size = file.seen.size;
      fetch.candidate = file.candidate;
      fetch.trouble = file.trouble;
      fetch.length = file.candidate ? file.got : 0;
      if (fetch.length > 0 && file.buffer != fetch.header) std::memcpy(fetch.header, file.buffer, fetch.length);
    }
  }

  // Round after round, one request for each file the ring can carry on,
  // until none is left to it. Every step the ring can make goes through it,
  // sizes and checks too: a system call costs more than a request, and one
  // io_uring_enter answers a round of them. The advice against reading
  // ahead goes linked with the read that follows it, in one round.
  void rounds(std::span<Fetch> part) {
    for (;;) {
      if (memory_ == nullptr) return;
      std::size_t open = 0;
      for (const FileFetch& file : files_) open += file.fd >= 0 ? 1 : 0;
      order_.clear();
      bool moved = false;
      for (std::size_t i = 0; i < files_.size() && order_.size() + 2 <= kRingEntries; ++i) {
        FileFetch& file = files_[i];
        if (file.next == Call::Done || file.setAside) continue;
        if (file.plainOnly || plainCallsOnly(file.next)) {
          plain_.carry(file);
          moved = true;
          continue;
        }
        // No more open at once than the run's descriptors allow for a
        // source.
        if (file.next == Call::Open) {
          if (open >= std::max<std::size_t>(options_.mostOpen, 1)) continue;
          ++open;
        }
        if (file.next == Call::Advise) {
          queue(file, Call::Advise, i, true);
          queue(file, file.keepOut ? Call::ReadNoWait : Call::Read, i | kSecond, false);
          continue;
        }
        queue(file, file.next, i, false);
      }
      if (order_.empty()) {
        if (!moved) return;
        continue;
      }
      complete(part);
    }
  }

  void queue(const FileFetch& file, Call call, std::uint64_t data, bool linked) {
    const std::size_t i = data & ~kSecond;
    io_uring_sqe* request = ::io_uring_get_sqe(&memory_->ring);
    struct statx* status = &memory_->status[i];
    switch (call) {
      case Call::Size:
        ::io_uring_prep_statx(request, file.directory, file.name, AT_SYMLINK_NOFOLLOW, kStatxMask, status);
        break;
      case Call::Open:
        ::io_uring_prep_openat(request, file.directory, file.name, file.flags, 0);
        break;
      case Call::Check:
        ::io_uring_prep_statx(request, file.fd, "", AT_EMPTY_PATH, kStatxMask, status);
        break;
      case Call::Advise:
        ::io_uring_prep_fadvise(request, file.fd, 0, 0, POSIX_FADV_RANDOM);
        break;
      case Call::ReadNoWait:
        memory_->pieces[i] = {file.buffer + file.got, file.size - file.got};
        ::io_uring_prep_readv2(request, file.fd, &memory_->pieces[i], 1, file.got, RWF_NOWAIT);
        break;
      case Call::Read:
        ::io_uring_prep_read(request, file.fd, file.buffer + file.got, static_cast<unsigned>(file.size - file.got),
                             file.got);
        break;
      case Call::Drop:
        ::io_uring_prep_fadvise(request, file.fd, 0, headerPages(file.size), POSIX_FADV_DONTNEED);
        break;
      case Call::Close:
        ::io_uring_prep_close(request, file.fd);
        break;
      default:
        ::io_uring_prep_nop(request);
        break;
    }
    if (linked) request->flags |= IOSQE_IO_HARDLINK;
    ::io_uring_sqe_set_data64(request, data);
    order_.push_back(data);
  }

  bool answered(std::uint64_t data) const {
    const std::size_t i = data & ~kSecond;
    return (data & kSecond) != 0 ? second_[i].answered : answered_[i] != 0;
  }

  // A linked read's answer is the file's once the advice before it is:
  // should it come first, it waits.
  void answer(std::uint64_t data, int result) {
    const std::size_t i = data & ~kSecond;
    if (i >= files_.size() || answered(data)) return;
    FileFetch& file = files_[i];
    if ((data & kSecond) != 0) {
      second_[i].answered = true;
      second_[i].result = result;
      if (!answered_[i]) return;
    } else {
      answered_[i] = 1;
      const bool sized = file.next == Call::Size || file.next == Call::Check;
      file.answer(result, true, sized && result >= 0 ? foundOf(memory_->status[i]) : Found{});
      if (!second_[i].answered) return;
    }
    file.answer(second_[i].result, true);
  }

  unsigned reap() {
    io_uring_cqe* completion = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&memory_->ring, head, completion) {
      answer(completion->user_data, completion->res);
      ++seen;
    }
    ::io_uring_cq_advance(&memory_->ring, seen);
    return seen;
  }

  // Submits the round and takes its answers as they come.
  void complete(std::span<Fetch> part) {
    for (const std::uint64_t data : order_) {
      const std::size_t i = data & ~kSecond;
      answered_[i] = 0;
      second_[i] = Second{};
    }
    std::size_t taken = 0;
    unsigned tries = 0;
    while (taken < order_.size()) {
      const int submitted = ::io_uring_submit_and_wait(&memory_->ring, 1);
      if (submitted < 0 && (!passing(submitted) || ++tries > kMostTries)) {
        giveUp(part);
        return;
      }
      const unsigned seen = reap();
      if (seen > 0) tries = 0;
      taken += seen;
    }
  }

  // The ring failed for good: what the kernel never took is made by plain
  // calls; what it took is waited for, and where even that fails the ring
  // is abandoned with everything the kernel may still touch. A close it
  // took is never made again (the descriptor may be another's by now), an
  // open it took may leave one open: only an abandoned ring can.
  void giveUp(std::span<Fetch> part) {
    io_uring& ring = memory_->ring;
    const std::size_t taken = order_.size() - std::min<std::size_t>(::io_uring_sq_ready(&ring), order_.size());
    std::size_t inFlight = 0;
    for (std::size_t k = 0; k < taken; ++k) inFlight += answered(order_[k]) ? 0 : 1;
    unsigned tries = 0;
    while (inFlight > 0) {
      io_uring_cqe* completion = nullptr;
      const int waited = ::io_uring_wait_cqe(&ring, &completion);
      if (waited < 0) {
        if (passing(waited) && ++tries <= kMostTries) continue;
        break;
      }
      tries = 0;
      const std::uint64_t data = completion->user_data;
      const int result = completion->res;
      ::io_uring_cqe_seen(&ring, completion);
      if ((data & ~kSecond) < files_.size() && !answered(data)) {
        answer(data, result);
        --inFlight;
      }
    }
    for (std::size_t k = 0; k < order_.size(); ++k) {
      FileFetch& file = files_[order_[k] & ~kSecond];
      if (answered(order_[k])) continue;
      if (k < taken && file.next == Call::Close) {
        file.answer(-EBADF, true);
      } else {
        file.plainOnly = true;
      }
    }
    // From now on every file reads into its own slot.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      FileFetch& file = files_[i];
      if (file.buffer == nullptr || file.buffer == part[i].header) continue;
      if (file.got > 0) std::memcpy(part[i].header, file.buffer, file.got);
      file.buffer = part[i].header;
    }
    if (inFlight > 0) {
      // The names the kernel may still read go with it.
      memory_->names = std::move(names_);
      static_cast<void>(memory_.release());
    } else {
      ::io_uring_queue_exit(&ring);
      memory_.reset();
    }
  }

  std::unique_ptr<RingMemory> memory_;
  const std::shared_ptr<Run> run_;
  const SourceOptions options_;
  FetchRules rules_;
  PlainCalls plain_;
  std::vector<std::unique_ptr<PinnedPlace>> pins_;
  std::vector<FileFetch> files_;
  // Of each file's request in this round, and of the read linked to it.
  std::vector<std::uint8_t> answered_;
  struct Second {
    bool answered = false;
    int result = 0;
  };
  std::vector<Second> second_;
  // The round's requests in the order they were queued.
  std::vector<std::uint64_t> order_;
  std::vector<char> names_;
};

}  // namespace

// A kernel too old, io_uring disabled, a seccomp filter refusing it, or
// an operation it lacks: the run fetches through its file systems, saying
// nothing.
bool ringsUsable() {
  io_uring ring{};
  if (!setUp(ring, false)) return false;
  const bool usable = everythingSupported(ring);
  ::io_uring_queue_exit(&ring);
  return usable;
}

// Tried once for the run.
std::function<std::unique_ptr<FetchSource>(const SourceOptions&)> ringSources(std::shared_ptr<Run> run) {
  if (!ringsUsable()) return {};
  return [run](const SourceOptions& options) -> std::unique_ptr<FetchSource> {
    auto memory = std::make_unique<RingMemory>();
    if (!setUp(memory->ring, true)) return nullptr;
    // The kernel's workers belong to the thread that submits: each ring
    // holds its own to the run's share.
    if (options.kernelWorkers > 0) {
      unsigned most[2] = {options.kernelWorkers, options.kernelWorkers};
      if (::io_uring_register_iowq_max_workers(&memory->ring, most) < 0) {
        ::io_uring_queue_exit(&memory->ring);
        return nullptr;
      }
    }
    return std::make_unique<RingSource>(run, options, std::move(memory));
  };
}

}  // namespace direvive::posix
