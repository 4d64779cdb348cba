// What the POSIX services of one run share: the run's log, the directories
// it holds, and the few calls every one of them makes the same way. Only
// platform/'s POSIX sources include it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "held/held_directories.h"
#include "platform/fetch_source.h"
#include "platform/file_system.h"

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif
#ifndef O_NOATIME
#define O_NOATIME 0
#endif

namespace direvive::posix {

// The directory the command was run in, held from before the directory to
// scan was entered; AT_FDCWD when none was entered.
int commandDirectory();

inline int retryOpenAt(int base, const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(base, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

inline void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

inline Trouble systemTrouble(int error) { return {Trouble::Kind::System, error}; }

inline bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// A name listed as a directory that now leads to a link (not followed) or
// to something else.
inline bool notListed(int error) { return error == ELOOP || error == ENOTDIR; }

// The span a header's dropped pages cover: the cache drops whole pages
// only, so a span ending inside one keeps it.
inline off_t headerPages(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<off_t>((size + page - 1) / page * page);
}

inline Identity identityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
}

// The finding log of a run, as every file system of the run's threads
// knows it: a candidate that turns out to be the log is read through this
// descriptor, never opened again.
struct RunLog {
  std::mutex mutex;  // keeps the descriptor from closing while it is duplicated
  std::atomic<bool> open{false};
  Identity identity;  // written before `open` is set
  int fd = -1;

  bool is(const Identity& file) const { return open.load(std::memory_order_acquire) && file == identity; }

  // A descriptor of the log's own open file, for reading its first bytes.
  int duplicate() {
    std::lock_guard lock(mutex);
    if (!open.load(std::memory_order_relaxed)) return -1;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
};

// How a held directory is reopened: by its name below its parent, following
// a link only where the walk reached it through one, then checked to be the
// directory recorded.
// O_PATH on Linux: nothing is read through it but names.
class PosixDirectories final : public HeldDirectories::Opener {
 public:
  HeldDirectories::Handle openStep(HeldDirectories::Handle parent, const Place& step, Trouble& trouble) override {
    const int fd = retryOpenAt(static_cast<int>(parent), step.name.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC | (step.throughLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      trouble = notListed(errno) ? Trouble{Trouble::Kind::NotTheDirectoryListed, 0} : systemTrouble(errno);
      return HeldDirectories::kNoHandle;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !(identityOf(status) == step.identity)) {
      ::close(fd);
      trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      return HeldDirectories::kNoHandle;
    }
    return fd;
  }
  void close(HeldDirectories::Handle handle) override { closeFd(static_cast<int>(handle)); }
  bool exhausted(const Trouble& trouble) override {
    return trouble.kind == Trouble::Kind::System && outOfDescriptors(trouble.code);
  }
};

// The current directory's path as shown, ending in "/": the path the system
// gives for it, when that leads back to it from here; else the path it was
// entered by (enterDirectory), made absolute. None when neither can be
// had: a start reached through another mount namespace, entered by a
// relative path from a directory that has no path either.
std::optional<std::string> startPath();

// What every file system and fetch source of one run shares.
struct Run {
  explicit Run(std::size_t directoriesHeld) : held(opener, directoriesHeld) {}
  RunLog log;
  PosixDirectories opener;
  HeldDirectories held;
};

// The run's plain file system, for one thread.
std::unique_ptr<FileSystem> makeFileSystem(std::shared_ptr<Run> run);
// The run's io_uring fetch sources, one per thread; empty where io_uring
// cannot be had (or this build has none).
std::function<std::unique_ptr<FetchSource>(const SourceOptions&)> ringSources(std::shared_ptr<Run> run);
// Whether io_uring can be had, with everything a fetch asks of it.
bool ringsUsable();

}  // namespace direvive::posix
