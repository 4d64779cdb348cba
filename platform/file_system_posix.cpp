// The POSIX file system: the scan's files through descriptors, every name
// opened relative to a held directory. In this file, in order:
//   - the system's words for an error, and the made-up file systems
//     (proc, sysfs, ...) told by their type;
//   - DirectoryReader: a listing read through getdents64 on Linux, through
//     readdir elsewhere;
//   - OpenListing, the listing as the shared skeleton keeps it;
//   - PosixFileSystem: the start and the directories above it, listings
//     opened below the held parent, sizes and headers as fetch steps carried
//     out by plain calls, the log;
//   - the factories, the system's free memory and the descriptors left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/syscall.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
#include <sys/mount.h>
#include <sys/param.h>
#elif defined(__NetBSD__)
#include <sys/statvfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "held/held_directories.h"
#include "platform/fetch_steps.h"
#include "platform/file_system_base.h"
#include "platform/log_append.h"
#include "platform/run_posix.h"
#include "platform/system.h"

// getdents64 reads a listing in large pieces on Linux; elsewhere, or when
// the build asks for it (so the portable path is tested here too), readdir.
#if defined(__linux__) && !defined(DIREVIVE_READDIR_LISTING)
#define DIREVIVE_GETDENTS_LISTING 1
#endif

namespace direvive {
namespace {

using posix::closeFd;
using posix::identityOf;
using posix::notListed;
using posix::outOfDescriptors;
using posix::retryOpenAt;
using posix::Run;
using posix::systemTrouble;

// strerror_r comes in two shapes; either way the words end up here.
[[maybe_unused]] const char* errorWords(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* errorWords(const char* result, const char*) { return result; }

std::string wordsOf(int error) {
  char buffer[256] = "";
  return errorWords(::strerror_r(error, buffer, sizeof buffer), buffer);
}

LogTrouble logTrouble(int error) { return {LogTrouble::Reason::System, wordsOf(error)}; }

// Whether a failed flock() means somebody else holds the file. Any other
// failure (a file system without flock) must not block the open.
bool heldByAnother() { return errno == EWOULDBLOCK || errno == EAGAIN; }

// The file systems the kernel makes up, which hold no stored files: a link
// to /proc would otherwise walk every process's working directory, root and
// open files. tmpfs, devtmpfs, autofs and every disk or network file
// system hold files and are walked.
bool synthesizedFileSystem(int fd) {
#ifdef __linux__
  struct statfs status {};
  if (::fstatfs(fd, &status) != 0) return false;
  // f_type's width and sign differ between architectures.
  switch (static_cast<std::uint32_t>(status.f_type)) {
    case 0x9fa0u:      // PROC
    case 0x62656572u:  // SYSFS
    case 0x27e0ebu:    // CGROUP
    case 0x63677270u:  // CGROUP2
    case 0x64626720u:  // DEBUGFS
    case 0x74726163u:  // TRACEFS
    case 0x73636673u:  // SECURITYFS
    case 0xcafe4a11u:  // BPF
    case 0x6165676cu:  // PSTORE
    case 0x62656570u:  // CONFIGFS
    case 0xde5e81e4u:  // EFIVARFS
    case 0x65735543u:  // FUSECTL
    case 0x42494e4du:  // BINFMT_MISC
      return true;
    default:
      return false;
  }
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__DragonFly__) || \
    defined(__NetBSD__)
#ifdef __NetBSD__
  struct statvfs status {};
  if (::fstatvfs(fd, &status) != 0) return false;
#else
  struct statfs status {};
  if (::fstatfs(fd, &status) != 0) return false;
#endif
  const std::string_view type = status.f_fstypename;
  return type == "procfs" || type == "linprocfs" || type == "linsysfs" || type == "fdescfs";
#else
  // No portable way to tell; such a system's pseudo file systems are walked.
  (void)fd;
  return false;
#endif
}

#ifdef DIREVIVE_GETDENTS_LISTING
// One listing pass per directory: a buffer this large holds thousands of
// entries per call.
constexpr std::size_t kListingBufferSize = 128 * 1024;

// A directory's entries read straight from the kernel, many per call. The
// slot and its buffer are reused, so a walk allocates nothing per directory
// once the first one is read.
class DirectoryReader {
 public:
  // Takes the descriptor for the listing; it stays open afterwards.
  // -1: failed (errno says why), 0: no entries, 1: entries.
  int start(int fd) {
    fd_ = fd;
    if (buffer_.empty()) buffer_.resize(kListingBufferSize);
    started_ = ended_ = failed_ = false;
    const long got = fill();
    if (got < 0) return -1;
    return got == 0 ? 0 : 1;
  }
  int fd() const { return fd_; }
  bool failed() const { return failed_; }
  // The descriptor, still open, once the listing is over.
  int finish() { return std::exchange(fd_, -1); }

  bool step(const char*& name, unsigned char& type) {
    if (ended_) return false;
    if (started_) {
      position_ += reinterpret_cast<const dirent64*>(buffer_.data() + position_)->d_reclen;
      if (position_ >= filled_) {
        const long got = fill();
        if (got < 0) failed_ = true;
        if (got <= 0) filled_ = 0;
      }
    }
    started_ = true;
    if (position_ >= filled_) {
      ended_ = true;
      return false;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + position_);
    name = entry->d_name;
    type = entry->d_type;
    return true;
  }

 private:
  long fill() {
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      position_ = 0;
      filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      return got;
    }
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool started_ = false;
  bool ended_ = false;
  bool failed_ = false;
};
#else
// A directory's entries through readdir, for every POSIX system. The
// stream owns a duplicate of the descriptor, so the descriptor itself stays
// open once the listing is over and is held like the Linux one.
class DirectoryReader {
 public:
  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader() { closeStream(); }
  int start(int fd) {
    closeStream();
    fd_ = fd;
    started_ = failed_ = false;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    stream_ = ::fdopendir(copy);
    if (stream_ == nullptr) {
      const int error = errno;
      ::close(copy);
      errno = error;
      return -1;
    }
    errno = 0;
    entry_ = ::readdir(stream_);
    if (entry_ == nullptr && errno != 0) return -1;
    return entry_ == nullptr ? 0 : 1;
  }
  int fd() const { return fd_; }
  bool failed() const { return failed_; }
  int finish() {
    closeStream();
    return std::exchange(fd_, -1);
  }

  bool step(const char*& name, unsigned char& type) {
    if (started_ && entry_ != nullptr) {
      errno = 0;
      entry_ = ::readdir(stream_);
      if (entry_ == nullptr && errno != 0) failed_ = true;
    }
    started_ = true;
    if (entry_ == nullptr) return false;
    name = entry_->d_name;
#ifdef DT_UNKNOWN
    type = entry_->d_type;
#else
    type = 0;
#endif
    return true;
  }

 private:
  void closeStream() {
    if (stream_ != nullptr) ::closedir(stream_);
    stream_ = nullptr;
    entry_ = nullptr;
  }

  int fd_ = -1;
  DIR* stream_ = nullptr;
  dirent* entry_ = nullptr;
  bool started_ = false;
  bool failed_ = false;
};
#endif

#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_LNK 10
#endif

// A listing in its slot; on a made-up file system its links are not
// looked through.
struct OpenListing {
  DirectoryReader reader;
  bool madeUp = false;

  int start(HeldDirectories::Handle directory, Trouble& trouble) {
    const int got = reader.start(static_cast<int>(directory));
    if (got < 0) trouble = systemTrouble(errno);
    return got;
  }
  bool brokeOff() const { return reader.failed(); }
  HeldDirectories::Handle release() { return reader.finish(); }
};

class PosixFileSystem final : public FileSystemBase<Run, OpenListing> {
 public:
  explicit PosixFileSystem(std::shared_ptr<Run> run)
      : FileSystemBase(std::move(run)), rules_(posix::rulesOfRun(*run_)), calls_(*run_) {}

  Start openStart() override {
    Start start;
    if (std::optional<std::string> path = posix::startPath()) {
      start.path = std::move(*path);
    } else {
      start.path = "./";
      start.relative = true;
    }
    int fd = retryOpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM && O_NOATIME != 0) fd = retryOpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      start.trouble = systemTrouble(errno);
      closeFd(fd);
      return start;
    }
    const Identity identity = identityOf(status);
    start.place = std::make_shared<const Place>(Place::Top{}, above(fd, identity), start.path, identity,
                                                synthesizedFileSystem(fd));
    held_.holdToTheEnd(start.place, fd);
    return start;
  }

  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    EnumerationStart start;
    const int base = static_cast<int>(listingParent_.reach(parent, start.trouble));
    if (base < 0) return start;
    scratch_.assign(name.empty() ? std::string_view(".") : name);
    held_.reserve();
    // What was listed as a directory is opened as one: a link put in its
    // place since leads nowhere.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC |
                      (kind == EntryKind::LinkedDirectory ? 0 : O_NOFOLLOW);
    const int fd = held_.openMakingRoom(
        [&] {
          const int opened = retryOpenAt(base, scratch_.c_str(), flags | O_NOATIME);
          // Keeping the access time needs ownership; another user's
          // directory (or root's in a user namespace) is listed all the same.
          if (opened < 0 && errno == EPERM && O_NOATIME != 0) return retryOpenAt(base, scratch_.c_str(), flags);
          return opened;
        },
        [](int opened) { return opened < 0 && outOfDescriptors(errno); });
    if (fd < 0) {
      start.trouble = notListed(errno) ? Trouble{Trouble::Kind::NotTheDirectoryListed, 0} : systemTrouble(errno);
      held_.discard(HeldDirectories::kNoHandle);
      return start;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      start.trouble = systemTrouble(errno);
      held_.discard(fd);
      return start;
    }
    start.identity = identityOf(status);
    // A file system begins where the device changes; only there can a
    // made-up one begin. Elsewhere the directory lies where its parent does.
    const bool begins = !name.empty() && status.st_dev != static_cast<dev_t>(parent->identity.volume);
    start.madeUp = begins ? synthesizedFileSystem(fd) : parent->madeUp;
    start.synthesized = begins && start.madeUp;
    if (OpenListing* listing = listInSlot(fd, start)) listing->madeUp = start.madeUp;
    return start;
  }

  // A link counts as what it leads to, so a linked directory is walked.
  bool nextEntry(Enumeration enumeration, Entry& entry) override {
    OpenListing& listing = listingOf(enumeration);
    const char* name = nullptr;
    unsigned char type = DT_UNKNOWN;
    if (!listing.reader.step(name, type)) return false;
    entry = Entry{name, EntryKind::File, false, -1};
    if (type == DT_DIR) {
      entry.kind = EntryKind::Directory;
    } else if (type == DT_LNK && listing.madeUp) {
      // Not even looked through: a process's cwd on a dead mount would
      // hold the listing. The walk follows no link here.
      entry.kind = EntryKind::LinkedDirectory;
    } else if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat status {};
      const int fd = listing.reader.fd();
      if (type == DT_UNKNOWN && ::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) entry.kind = EntryKind::Directory;
      } else if (::fstatat(fd, name, &status, 0) == 0 && S_ISDIR(status.st_mode)) {
        entry.kind = EntryKind::LinkedDirectory;
      }
    }
    return true;
  }

  // The steps of a fetch, as every source of the run makes them, by plain
  // calls.
  FileStatus fileStatus(const PlaceRef& directory, std::string_view name) override {
    FileStatus seen;
    const int base = static_cast<int>(reading_.reach(directory, seen.trouble));
    if (base < 0) return seen;
    scratch_.assign(name);
    posix::FileFetch fetch;
    fetch.fromSize(rules_, base, scratch_.c_str(), nullptr, 0);
    calls_.carry(fetch);
    return fetch.seen;
  }

  // Only the very file that was sized, never through a link, and without
  // waiting on a FIFO or device put in its place. No lock is taken or
  // honoured: locks are voluntary here, and honouring them would let anyone
  // hide a file by holding one.
  FileOpening openForReading(const PlaceRef& directory, std::string_view name, const FileStatus& seen,
                             LeaseWait wait) override {
    FileOpening opening;
    const int base = static_cast<int>(reading_.reach(directory, opening.trouble));
    if (base < 0 && !run_->log.is(seen.identity)) return opening;
    scratch_.assign(name);
    posix::FileFetch fetch;
    fetch.fromOpen(rules_, base, scratch_.c_str(), seen, wait);
    // Opened and checked once the read is next; the size only stands in
    // for the header's.
    fetch.size = 1;
    calls_.carry(fetch, posix::Call::Read);
    if (fetch.setAside) return {{}, {Trouble::Kind::HeldByLease, 0}};
    if (fetch.next == posix::Call::Read) return {FileHandle{fetch.fd}, {}};
    calls_.carry(fetch);
    return {{}, fetch.trouble};
  }

  // From the start whatever the descriptor's offset (the log's own is at
  // its end), until the header is full or the file ends.
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size, std::int32_t& error,
                        CacheUse use) override {
    posix::FileFetch fetch;
    fetch.fromRead(rules_, static_cast<int>(file.id), buffer, size, use == CacheUse::KeepOut);
    calls_.carry(fetch, posix::Call::Close);
    if (fetch.trouble) {
      error = fetch.trouble.code;
      return kReadFailed;
    }
    return fetch.got;
  }

  void close(FileHandle file) override { closeFd(static_cast<int>(file.id)); }

  std::string describe(std::int32_t code) override { return wordsOf(code); }

  // Short writes are carried on; a write that fails part-way is cut off
  // again. The lock keeps other writers out, so the size known here is
  // the file's.
  LogTrouble appendLog(FileHandle log, std::string_view records) override {
    const int fd = static_cast<int>(log.id);
    int error = 0;
    const bool appended = appendWholeOrNothing(
        records, logSize_,
        [fd, &error](std::string_view bytes) -> std::size_t {
          for (;;) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written > 0) return static_cast<std::size_t>(written);
            if (written < 0 && errno == EINTR) continue;
            // A write that takes nothing without an error is a full disk
            // all the same.
            error = written < 0 ? errno : ENOSPC;
            return 0;
          }
        },
        [fd](std::int64_t size) {
          while (::ftruncate(fd, static_cast<off_t>(size)) != 0 && errno == EINTR) {
          }
        });
    return appended ? LogTrouble{} : logTrouble(error);
  }

  void closeLog(FileHandle log) override {
    {
      std::lock_guard lock(run_->log.mutex);
      if (run_->log.fd == static_cast<int>(log.id)) {
        run_->log.open.store(false, std::memory_order_relaxed);
        run_->log.fd = -1;
      }
    }
    closeFd(static_cast<int>(log.id));
  }

 private:
  // The directories above the start, level by level through "..", known
  // by identity alone: a link to any of them leads back up.
  static PlaceRef above(int start, const Identity& startIdentity) {
    std::vector<Identity> identities;
    Identity below = startIdentity;
    for (int at = start;;) {
      const int up = retryOpenAt(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (at != start) ::close(at);
      at = up;
      struct stat status {};
      if (at < 0) break;
      // The root is its own parent.
      if (::fstat(at, &status) != 0 || identityOf(status) == below) {
        ::close(at);
        break;
      }
      below = identityOf(status);
      identities.push_back(below);
    }
    return placesAbove(identities);
  }

  LogOpening openNamedLog(std::string_view path) override {
    if (path.empty()) return {FileHandle{}, logTrouble(ENOENT)};
    return openLogIn(path.front() == '/' ? AT_FDCWD : posix::commandDirectory(), path);
  }

  LogOpening startNotHeld(const Trouble& trouble) override {
    return {FileHandle{}, logTrouble(trouble.code != 0 ? trouble.code : ENOENT)};
  }

  // Never through a link (a planted link could aim the log at any file),
  // only a regular file of one link (another would carry the records into
  // a file elsewhere), and only while nobody else holds it.
  LogOpening openLogIn(HeldDirectories::Handle directory, std::string_view name) override {
    const int base = static_cast<int>(directory);
    const std::string fileName(name);
    // Whatever else lies there is left unopened: opening a FIFO for writing
    // wakes its reader, and a device may act on being opened at all.
    struct stat planted {};
    if (::fstatat(base, fileName.c_str(), &planted, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(planted.st_mode)) return refused(-1, LogTrouble::Reason::SymbolicLink);
      if (!S_ISREG(planted.st_mode)) return refused(-1, LogTrouble::Reason::NotRegularFile);
    }
    const int fd = retryOpenAt(base, fileName.c_str(),
                               O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == ELOOP) return refused(-1, LogTrouble::Reason::SymbolicLink);
      return {FileHandle{}, logTrouble(errno)};
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      return {FileHandle{}, logTrouble(error)};
    }
    if (!S_ISREG(status.st_mode)) return refused(fd, LogTrouble::Reason::NotRegularFile);
    if (status.st_nlink != 1) return refused(fd, LogTrouble::Reason::OtherHardLinks);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && heldByAnother())
      return refused(fd, LogTrouble::Reason::HeldByAnotherRun);
    logSize_ = status.st_size;
    {
      std::lock_guard lock(run_->log.mutex);
      run_->log.identity = identityOf(status);
      run_->log.fd = fd;
      run_->log.open.store(true, std::memory_order_release);
    }
    return {FileHandle{fd}, {}};
  }

  static LogOpening refused(int fd, LogTrouble::Reason reason) {
    closeFd(fd);
    return {FileHandle{}, {reason, {}}};
  }

  std::int64_t logSize_ = 0;
  std::string scratch_;
  const posix::FetchRules rules_;
  posix::PlainCalls calls_;
};

}  // namespace

namespace posix {
std::unique_ptr<FileSystem> makeFileSystem(std::shared_ptr<Run> run) {
  return std::make_unique<PosixFileSystem>(std::move(run));
}
}  // namespace posix

RunServices servicesOfRun(std::size_t directoriesHeld) {
  auto run = std::make_shared<Run>(directoriesHeld);
  RunServices services;
  services.makeFiles = fileSystemsOver<PosixFileSystem>(run);
#ifdef DIREVIVE_IO_URING
  services.makeSource = posix::ringSources(run);
#endif
  return services;
}

bool ringsAvailable() {
#ifdef DIREVIVE_IO_URING
  return posix::ringsUsable();
#else
  return false;
#endif
}

std::uint64_t memoryAvailable() {
#ifdef __linux__
  // MemAvailable counts what the page cache could give back too.
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[4096] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got > 0) {
      const char* at = std::strstr(text, "MemAvailable:");
      if (at != nullptr) return std::strtoull(at + 13, nullptr, 10) * 1024;
    }
  }
#endif
#ifdef _SC_AVPHYS_PAGES
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
#endif
  return 0;
}

std::function<std::unique_ptr<FileSystem>()> fileSystemsOfRun(std::size_t directoriesHeld) {
  return fileSystemsOver<PosixFileSystem>(std::make_shared<Run>(directoriesHeld));
}

// What is open now counts against the limit: the standard streams, and
// whatever the caller left open.
std::size_t descriptorsLeft() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kDirectoriesHeldAlone;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  std::size_t open = 0;
  if (DIR* own = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(own)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(own);
    --open;  // the listing's own
  } else {
    // One by one, as far as a process usually has any open.
    const rlim_t scanned = std::min<rlim_t>(soft, 1024);
    for (rlim_t fd = 0; fd < scanned; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  return soft > open ? static_cast<std::size_t>(soft - open) : 0;
}

}  // namespace direvive
