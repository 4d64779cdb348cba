// The steps of a fetch made by plain calls, each answered at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/fetch_steps.h"
#include "platform/run_posix.h"

namespace direvive::posix {
namespace {

Found foundOf(const struct stat& status) {
  return {S_ISDIR(status.st_mode), S_ISREG(status.st_mode), static_cast<std::int64_t>(status.st_size),
          identityOf(status), static_cast<std::uint32_t>(status.st_uid)};
}

int answerOf(long result) { return result >= 0 ? static_cast<int>(result) : -errno; }

// The kernel's lease-break time: how long a holder may keep a lease once
// an open asked it to let go. 45 s, the kernel's own default, when it
// cannot be read.
std::chrono::milliseconds leaseBreakTime() {
  constexpr std::chrono::milliseconds kDefault{45000};
  const int fd = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefault;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return kDefault;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || seconds < 0) return kDefault;
  return std::chrono::seconds(seconds);
}

}  // namespace

FetchRules rulesOfRun(Run& run) {
  FetchRules rules;
  rules.user = static_cast<std::uint32_t>(::geteuid());
  rules.privileged = rules.user == 0;
  rules.log = &run.log;
  rules.openFlags = O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  rules.noAccessTime = O_NOATIME;
  return rules;
}

void PlainCalls::call(FileFetch& fetch) {
  const int fd = fetch.fd;
  switch (fetch.next) {
    case Call::Size: {
      struct stat status {};
      const int result = ::fstatat(fetch.directory, fetch.name, &status, AT_SYMLINK_NOFOLLOW);
      fetch.answer(answerOf(result), false, result == 0 ? foundOf(status) : Found{});
      return;
    }
    case Call::Open:
      fetch.answer(answerOf(::openat(fetch.directory, fetch.name, fetch.flags)), false);
      return;
    case Call::Check: {
      struct stat status {};
      const int result = ::fstat(fd, &status);
      fetch.answer(answerOf(result), false, result == 0 ? foundOf(status) : Found{});
      return;
    }
    case Call::Advise:
#ifdef POSIX_FADV_RANDOM
      // Only the first bytes are wanted: reading ahead would fetch pages
      // nobody reads (or zero them, for a hole), and on a cold disk that
      // is most of the cost of a header.
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#endif
      fetch.answer(0, false);
      return;
    case Call::ReadNoWait: {
#ifdef RWF_NOWAIT
      iovec piece{fetch.buffer + fetch.got, fetch.size - fetch.got};
      fetch.answer(answerOf(::preadv2(fd, &piece, 1, static_cast<off_t>(fetch.got), RWF_NOWAIT)), false);
#else
      fetch.answer(-EOPNOTSUPP, false);
#endif
      return;
    }
    case Call::Read:
      fetch.answer(answerOf(::pread(fd, fetch.buffer + fetch.got, fetch.size - fetch.got, static_cast<off_t>(fetch.got))),
                   false);
      return;
    case Call::Drop:
#ifdef POSIX_FADV_DONTNEED
      ::posix_fadvise(fd, 0, headerPages(fetch.size), POSIX_FADV_DONTNEED);
#endif
      fetch.answer(0, false);
      return;
    case Call::Close:
      fetch.answer(answerOf(::close(fd)), false);
      return;
    case Call::LetGo:
      fetch.answer(run_.held.letGo() ? 0 : -EMFILE, false);
      return;
    case Call::PastLease:
      fetch.answer(answerOf(openPastLease(fetch)), false);
      return;
    case Call::LogCopy:
      fetch.answer(answerOf(run_.log.duplicate()), false);
      return;
    case Call::Done:
      return;
  }
}

void PlainCalls::carry(FileFetch& fetch, Call until) {
  while (fetch.next != Call::Done && fetch.next != until && !fetch.setAside) call(fetch);
}

// A lease refused the non-blocking open, and that open told its holder to
// let go. Waits for that through a handle on the very file, so what is
// waited on cannot have become a FIFO meanwhile: a blocking open through
// /proc/self/fd, bounded by the kernel's lease-break time, which a holder
// that takes its lease again cannot win against; without /proc,
// non-blocking opens again and again, backing off, for one break time.
int PlainCalls::openPastLease(const FileFetch& fetch) {
  const int flags = fetch.flags & ~(O_NOFOLLOW | O_NONBLOCK);
  const int pathFd = retryOpenAt(fetch.directory, fetch.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pathFd < 0) return -1;
  struct stat status {};
  int fd = -1;
  int error = EWOULDBLOCK;
  if (::fstat(pathFd, &status) == 0 && S_ISREG(status.st_mode) && identityOf(status) == fetch.seen.identity) {
    const std::string viaProc = "/proc/self/fd/" + std::to_string(pathFd);
    fd = retryOpenAt(AT_FDCWD, viaProc.c_str(), flags);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) fd = pollPastLease(fetch, flags);
    error = errno;
  }
  ::close(pathFd);
  errno = error;
  return fd;
}

int PlainCalls::pollPastLease(const FileFetch& fetch, int flags) {
  if (breakTime_.count() < 0) breakTime_ = leaseBreakTime();
  const auto deadline = std::chrono::steady_clock::now() + breakTime_;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    const int fd = retryOpenAt(fetch.directory, fetch.name, flags | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN)) return fd;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return -1;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace direvive::posix
