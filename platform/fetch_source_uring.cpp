// Fetching through io_uring: the same work as a file system's calls, one
// file after another, but a batch's requests submitted together, so a
// batch costs a few system calls instead of a few per file, and requests
// that must wait (a cold disk, a slow share) wait side by side in the
// kernel's workers.
//
// A batch goes through in rounds, each submitted at once and waited for
// together: the sizes of every file (statx below its directory's held
// descriptor; asked for directly while they come from memory); the opens
// of the candidates; the check that each file opened is the file that was
// sized; for each that is, a linked chain that asks for no read-ahead,
// reads its first bytes and closes it. What a ring is no place for (the
// run's own log, a lease to wait out, an open refused for its access time
// or for want of a descriptor) goes through the run's plain file system,
// with the same rules.
#include <liburing.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fetch_source.h"
#include "platform/run_posix.h"
#include "platform/system.h"

namespace direvive::posix {
namespace {

// Room for a batch of the read-ahead's (32 files), with four requests for
// each candidate.
constexpr unsigned kRingEntries = 256;
// Directories a part of a batch may lie in: each is pinned while its files
// are fetched.
constexpr std::size_t kMostPinned = 8;
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_UID;
// A size that takes longer than this had to wait for a disk or a share:
// one in memory takes one or two microseconds.
constexpr std::uint64_t kWaitedNs = 50'000;

std::uint64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

bool setUp(io_uring& ring) {
  // Completions wait until the thread asks for them rather than interrupt
  // it: cheaper for the kernel. An older kernel refuses the flag.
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

class RingSource final : public FetchSource {
 public:
  RingSource(std::shared_ptr<Run> run, const SourceOptions& options, const io_uring& ring)
      : ring_(ring),
        run_(std::move(run)),
        options_(options),
        files_(makeFileSystem(run_)),
        user_(::geteuid()),
        privileged_(user_ == 0) {
    for (std::size_t i = 0; i < kMostPinned; ++i) pins_.push_back(std::make_unique<PinnedPlace>(run_->held));
  }
  ~RingSource() override {
    pins_.clear();
    ::io_uring_queue_exit(&ring_);
  }
  RingSource(const RingSource&) = delete;
  RingSource& operator=(const RingSource&) = delete;

  void fetch(std::span<Fetch> batch, const std::atomic<bool>& stop) override {
    std::size_t begin = 0;
    while (begin < batch.size() && !stop.load(std::memory_order_relaxed)) {
      // A part: the files of at most kMostPinned directories.
      std::size_t end = begin;
      std::size_t places = 0;
      const Place* last = nullptr;
      for (; end < batch.size(); ++end) {
        if (batch[end].directory.get() == last) continue;
        if (places == kMostPinned) break;
        ++places;
        last = batch[end].directory.get();
      }
      fetchPart(batch.subspan(begin, end - begin));
      begin = end;
    }
  }

 private:
  enum class Step : std::uint8_t { Done, Sizing, Opening, Reading, Plainly, Leased };
  enum Op : std::uint64_t { kCheck = 0, kAdvise = 1, kRead = 2, kClose = 3, kAgain = 4 };
  struct Entry {
    Step step = Step::Done;
    int directory = -1;
    std::size_t name = 0;  // in names_
    int fd = -1;
    bool keepOut = false;
    bool sameFile = false;
    bool again = false;  // read again, the page then dropped
    struct statx sized {};
    struct statx opened {};
    FileStatus seen;
    iovec piece{};
  };

  io_uring_sqe* nextRequest() {
    io_uring_sqe* request = ::io_uring_get_sqe(&ring_);
    while (request == nullptr) {
      ::io_uring_submit(&ring_);
      request = ::io_uring_get_sqe(&ring_);
    }
    return request;
  }

  // Submits what is queued and takes `expected` completions as they come.
  template <class Completed>
  void complete(unsigned expected, Completed&& completed) {
    unsigned taken = 0;
    while (taken < expected) {
      const int submitted = ::io_uring_submit_and_wait(&ring_, 1);
      if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) break;
      io_uring_cqe* completion = nullptr;
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring_, head, completion) {
        completed(completion->user_data, completion->res);
        ++seen;
      }
      ::io_uring_cq_advance(&ring_, seen);
      taken += seen;
    }
  }

  const char* nameOf(const Entry& entry) const { return names_.data() + entry.name; }

  // A plain read of the first bytes, the next request linked to it.
  void queueRead(const Entry& entry, Fetch& fetch, std::uint64_t data) {
    io_uring_sqe* request = nextRequest();
    ::io_uring_prep_read(request, entry.fd, fetch.header, static_cast<unsigned>(options_.headerSize), 0);
    ::io_uring_sqe_set_data64(request, data);
    request->flags |= IOSQE_IO_HARDLINK;
  }

  void queueClose(const Entry& entry, std::uint64_t data) {
    io_uring_sqe* request = nextRequest();
    ::io_uring_prep_close(request, entry.fd);
    ::io_uring_sqe_set_data64(request, data);
  }

  void fetchPart(std::span<Fetch> part) {
    entries_.assign(part.size(), Entry{});
    names_.clear();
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
        directory = static_cast<int>(pins_[pin++]->handle(fetch.directory, unreached));
      }
      if (directory < 0) {
        fetch.trouble = unreached;
        continue;
      }
      Entry& entry = entries_[i];
      entry.step = Step::Sizing;
      entry.directory = directory;
      entry.name = names_.size();
      names_.append(fetch.name);
      names_.push_back('\0');
    }
    sizeAll(part);
    // No more open at once than the run's descriptors allow for a source.
    while (openCandidates(part)) readOpened(part);
    finishPlainly(part);
  }

  // A size the kernel has in memory takes a microsecond or two when asked
  // for at once, while a ring hands every statx to one of its workers, a
  // thread switch each. So sizes are asked for at once until one has to
  // wait (for a disk or a share); the rest of the part then goes through
  // the ring, where the waits overlap.
  void sizeAll(std::span<Fetch> part) {
    waited_ = false;
    unsigned queued = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      Entry& entry = entries_[i];
      if (entry.step != Step::Sizing) continue;
      if (!waited_) {
        const std::uint64_t began = nowNs();
        const int result = ::statx(entry.directory, nameOf(entry), AT_SYMLINK_NOFOLLOW, kStatxMask, &entry.sized);
        waited_ = nowNs() - began > kWaitedNs;
        sized(part, i, result == 0 ? 0 : -errno);
        continue;
      }
      io_uring_sqe* request = nextRequest();
      ::io_uring_prep_statx(request, entry.directory, nameOf(entry), AT_SYMLINK_NOFOLLOW, kStatxMask, &entry.sized);
      ::io_uring_sqe_set_data64(request, i);
      ++queued;
    }
    complete(queued, [&](std::uint64_t i, int result) { sized(part, i, result); });
  }

  void sized(std::span<Fetch> part, std::size_t i, int result) {
    Entry& entry = entries_[i];
    Fetch& fetch = part[i];
    if (result < 0) {
      fetch.trouble = systemTrouble(-result);
      entry.step = Step::Done;
      return;
    }
    const bool isDirectory = S_ISDIR(entry.sized.stx_mode);
    entry.seen.size = isDirectory ? kSizeDirectory : static_cast<std::int64_t>(entry.sized.stx_size);
    entry.seen.identity = identityOf(entry.sized);
    entry.seen.ownedByUser = entry.sized.stx_uid == user_;
    fetch.size = entry.seen.size;
    fetch.candidate = options_.filter(fetch.size, fetch.name);
    if (!fetch.candidate) {
      entry.step = Step::Done;
      return;
    }
    entry.keepOut = options_.pageCache != nullptr && options_.pageCache->keepOut();
    // The run's own log is read through its own descriptor.
    entry.step = run_->log.is(entry.seen.identity) ? Step::Plainly : Step::Opening;
  }

  // Non-blocking and without following a final link, as the file system
  // opens; keeping the access time where the owner (or root) may.
  bool openCandidates(std::span<Fetch> part) {
    unsigned queued = 0;
    for (std::size_t i = 0; i < part.size() && queued < std::max<std::size_t>(options_.mostOpen, 1); ++i) {
      Entry& entry = entries_[i];
      if (entry.step != Step::Opening) continue;
      const bool keepAccessTime = privileged_ || entry.seen.ownedByUser;
      const int flags = O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (keepAccessTime ? O_NOATIME : 0);
      io_uring_sqe* request = nextRequest();
      ::io_uring_prep_openat(request, entry.directory, nameOf(entry), flags, 0);
      ::io_uring_sqe_set_data64(request, i);
      ++queued;
    }
    complete(queued, [&](std::uint64_t i, int result) {
      Entry& entry = entries_[i];
      if (result >= 0) {
        entry.fd = result;
        entry.step = Step::Reading;
      } else if (result == -EWOULDBLOCK || result == -EAGAIN) {
        // A lease: this open told its holder to let go.
        entry.step = Step::Leased;
      } else if (result == -ELOOP) {
        part[i].trouble = {Trouble::Kind::NotRegularFile, 0};
        entry.step = Step::Done;
      } else if (result == -EPERM || outOfDescriptors(-result)) {
        // Without O_NOATIME, or once a descriptor is let go: the file
        // system knows how.
        entry.step = Step::Plainly;
      } else {
        part[i].trouble = systemTrouble(-result);
        entry.step = Step::Done;
      }
    });
    return queued > 0;
  }

  // First the check that what was opened is the very file sized, a regular
  // file: what is not (a FIFO or a device put in its place) is closed
  // unread. Then one linked chain per file: no read-ahead, the read, the
  // close, each run whatever the one before gave. Beyond the page cache the
  // read does not wait for the disk; what it would have to wait for is read
  // again below, and its page dropped.
  void readOpened(std::span<Fetch> part) {
    unsigned queued = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      Entry& entry = entries_[i];
      if (entry.step != Step::Reading) continue;
      // As for the sizes: at once while nothing has had to wait.
      if (!waited_) {
        const int result = ::statx(entry.fd, "", AT_EMPTY_PATH, kStatxMask, &entry.opened);
        readCompleted(part, i * 8 + kCheck, result == 0 ? 0 : -errno);
        continue;
      }
      io_uring_sqe* request = nextRequest();
      ::io_uring_prep_statx(request, entry.fd, "", AT_EMPTY_PATH, kStatxMask, &entry.opened);
      ::io_uring_sqe_set_data64(request, i * 8 + kCheck);
      ++queued;
    }
    complete(queued, [&](std::uint64_t data, int result) { readCompleted(part, data, result); });
    queued = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      Entry& entry = entries_[i];
      if (entry.step != Step::Reading) continue;
      io_uring_sqe* request = nullptr;
      if (entry.sameFile) {
        request = nextRequest();
        ::io_uring_prep_fadvise(request, entry.fd, 0, 0, POSIX_FADV_RANDOM);
        ::io_uring_sqe_set_data64(request, i * 8 + kAdvise);
        request->flags |= IOSQE_IO_HARDLINK;
        if (entry.keepOut) {
          request = nextRequest();
          entry.piece = {part[i].header, options_.headerSize};
          ::io_uring_prep_readv2(request, entry.fd, &entry.piece, 1, 0, RWF_NOWAIT);
          ::io_uring_sqe_set_data64(request, i * 8 + kRead);
          queued += 2;
          continue;
        }
        queueRead(entry, part[i], i * 8 + kRead);
        queued += 2;
      }
      queueClose(entry, i * 8 + kClose);
      ++queued;
    }
    complete(queued, [&](std::uint64_t data, int result) { readCompleted(part, data, result); });
    // The pages that had to come from the disk: read, then dropped.
    queued = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      Entry& entry = entries_[i];
      if (entry.step != Step::Reading || entry.fd < 0) continue;
      io_uring_sqe* request = nullptr;
      if (entry.again) {
        queueRead(entry, part[i], i * 8 + kAgain);
        request = nextRequest();
        ::io_uring_prep_fadvise(request, entry.fd, 0, headerPages(options_.headerSize), POSIX_FADV_DONTNEED);
        ::io_uring_sqe_set_data64(request, i * 8 + kAdvise);
        request->flags |= IOSQE_IO_HARDLINK;
        queued += 2;
      }
      queueClose(entry, i * 8 + kClose);
      ++queued;
    }
    complete(queued, [&](std::uint64_t data, int result) { readCompleted(part, data, result); });
    for (std::size_t i = 0; i < part.size(); ++i) {
      Entry& entry = entries_[i];
      if (entry.step != Step::Reading) continue;
      entry.step = Step::Done;
      // A ring that failed midway left it open.
      closeFd(entry.fd);
      // What was read counts only from the very file sized.
      if (!entry.sameFile) {
        part[i].length = 0;
        if (!part[i].trouble) part[i].trouble = {Trouble::Kind::NotRegularFile, 0};
      }
    }
  }

  void readCompleted(std::span<Fetch> part, std::uint64_t data, int result) {
    Entry& entry = entries_[data / 8];
    Fetch& fetch = part[data / 8];
    switch (data % 8) {
      case kCheck:
        entry.sameFile =
            result == 0 && S_ISREG(entry.opened.stx_mode) && identityOf(entry.opened) == entry.seen.identity;
        break;
      case kRead:
        if (result >= 0) {
          fetch.length = static_cast<std::size_t>(result);
        } else if (result == -EAGAIN && entry.keepOut) {
          entry.again = true;
        } else {
          fetch.trouble = systemTrouble(-result);
        }
        break;
      case kAgain:
        if (result >= 0) {
          fetch.length = static_cast<std::size_t>(result);
        } else {
          fetch.trouble = systemTrouble(-result);
        }
        break;
      case kClose:
        entry.fd = -1;
        break;
      default:
        break;
    }
  }

  // Through the file system, with its rules: the log read through its own
  // descriptor, an open again without O_NOATIME or after letting a
  // descriptor go, and the leases waited out after the rest of the batch.
  void finishPlainly(std::span<Fetch> part) {
    for (const Step step : {Step::Plainly, Step::Leased}) {
      for (std::size_t i = 0; i < part.size(); ++i) {
        Entry& entry = entries_[i];
        if (entry.step != step) continue;
        entry.step = Step::Done;
        Fetch& fetch = part[i];
        const LeaseWait wait = step == Step::Leased ? LeaseWait::Yes : options_.leases;
        const FileOpening opening = files_->openForReading(fetch.directory, fetch.name, entry.seen, wait);
        if (!opening.file.valid()) {
          fetch.trouble = opening.trouble;
          continue;
        }
        std::int32_t error = 0;
        const std::size_t got = files_->readStart(opening.file, fetch.header, options_.headerSize, error,
                                                  entry.keepOut ? CacheUse::KeepOut : CacheUse::Plain);
        files_->close(opening.file);
        if (got == kReadFailed) {
          fetch.trouble = systemTrouble(error);
        } else {
          fetch.length = got;
        }
      }
    }
  }

  io_uring ring_;
  const std::shared_ptr<Run> run_;
  const SourceOptions options_;
  const std::unique_ptr<FileSystem> files_;
  std::vector<std::unique_ptr<PinnedPlace>> pins_;
  std::vector<Entry> entries_;
  std::string names_;
  // Whether a size of this part had to wait: the rest then goes through
  // the ring.
  bool waited_ = false;
  const uid_t user_;
  const bool privileged_;
};

}  // namespace

// Tried once for the run: a kernel too old, io_uring disabled, a seccomp
// filter refusing it, or an operation it lacks, and the run fetches
// through its file systems, saying nothing.
std::function<std::unique_ptr<FetchSource>(const SourceOptions&)> ringSources(std::shared_ptr<Run> run) {
  io_uring ring{};
  if (!setUp(ring)) return {};
  const bool usable = everythingSupported(ring);
  ::io_uring_queue_exit(&ring);
  if (!usable) return {};
  return [run](const SourceOptions& options) -> std::unique_ptr<FetchSource> {
    io_uring own{};
    if (!setUp(own)) return nullptr;
    return std::make_unique<RingSource>(run, options, own);
  };
}

}  // namespace direvive::posix
