#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_append.h"
#include "platform/system.h"

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif
#ifndef O_NOATIME
#define O_NOATIME 0
#endif

namespace direvive {
namespace {

#ifdef __linux__
// One listing pass per directory: a buffer this large holds thousands of
// entries per call.
constexpr std::size_t kListingBufferSize = 128 * 1024;
#endif

int retryOpenAt(int base, const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(base, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Whether a failed flock() means somebody else holds the file. Any other
// failure (a file system without flock) must not block the open.
bool heldByAnother() { return errno == EWOULDBLOCK || errno == EAGAIN; }

// strerror_r comes in two shapes; either way the words end up here.
[[maybe_unused]] const char* errorWords(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* errorWords(const char* result, const char*) { return result; }

LogTrouble systemTrouble(int error) {
  char buffer[256] = "";
  return {LogTrouble::Reason::System, errorWords(::strerror_r(error, buffer, sizeof buffer), buffer)};
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The finding log of a run, as every file system of the run's threads
// knows it: a candidate that turns out to be the log is read through this
// descriptor, never opened again.
struct RunLog {
  std::mutex mutex;  // keeps the descriptor from closing while it is duplicated
  std::atomic<bool> open{false};
  struct stat identity {};  // written before `open` is set
  int fd = -1;

  bool is(const struct stat& status) const { return open.load(std::memory_order_acquire) && sameFile(status, identity); }

  // A descriptor of the log's own open file, for reading its first bytes.
  int duplicate() {
    std::lock_guard lock(mutex);
    if (!open.load(std::memory_order_relaxed)) return -1;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
};

// One directory being listed. The slot and its buffer are reused, so a walk
// allocates nothing per directory once the first one is read.
struct OpenListing {
  int fd = -1;
  bool inUse = false;
  bool failed = false;  // the listing broke off on an error
#ifdef __linux__
  std::vector<char> buffer;
  std::size_t position = 0;
  std::size_t filled = 0;
  bool started = false;
  bool ended = false;
  const char* name = nullptr;
  unsigned char type = DT_UNKNOWN;

  // -1 failure, 0 end, otherwise bytes of entries now in the buffer.
  long fill() {
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      position = 0;
      filled = got > 0 ? static_cast<std::size_t>(got) : 0;
      return got;
    }
  }

  bool step() {
    if (ended) return false;
    if (started) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + position);
      position += entry->d_reclen;
      if (position >= filled) {
        const long got = fill();
        if (got < 0) failed = true;
        if (got <= 0) filled = 0;
      }
    }
    started = true;
    if (position >= filled) {
      ended = true;
      return false;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + position);
    name = entry->d_name;
    type = entry->d_type;
    return true;
  }
#else
  DIR* stream = nullptr;
  dirent* entry = nullptr;
  bool started = false;
  const char* name = nullptr;

  bool step() {
    if (started || entry == nullptr) {
      errno = 0;
      entry = ::readdir(stream);
      if (entry == nullptr && errno != 0) failed = true;
    }
    started = true;
    if (entry == nullptr) return false;
    name = entry->d_name;
    return true;
  }
#endif
};

DirectoryIdentity identityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), true};
}

// A directory descriptor held by what it is, not by its path: a path is
// never copied or compared to find it, so depth costs nothing.
struct HeldDirectory {
  DirectoryIdentity identity;
  int fd = -1;
};

// What a listing was opened as, for holding it when it is finished.
struct ListingOrigin {
  DirectoryIdentity identity;
  DirectoryIdentity parent;
};

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(std::shared_ptr<RunLog> runLog)
      : runLog_(std::move(runLog)), user_(::geteuid()), privileged_(user_ == 0) {}

  ~PosixFileSystem() override {
    for (OpenListing& listing : listings_) closeListing(listing);
    for (const HeldDirectory& held : held_) closeFd(held.fd);
    closeFd(read_.fd);
  }

  std::string currentDirectory() override {
    std::string path(256, '\0');
    for (;;) {
      if (::getcwd(path.data(), path.size()) != nullptr) break;
      if (errno != ERANGE) return "./";
      path.resize(path.size() * 2);
    }
    path.resize(std::strlen(path.c_str()));
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
  }

  DirectoryIdentity directoryIdentity(std::string_view directory) override {
    struct stat status {};
    scratch_.assign(directory);
    if (scratch_.empty() || ::stat(scratch_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    return identityOf(status);
  }

  // From the parent's descriptor when it is held, by the last name alone.
  EnumerationStart beginEnumeration(std::string_view directory, const ListedDirectory& parent) override {
    EnumerationStart start;
    int base = AT_FDCWD;
    if (parent.identity.known && parent.length > 0 && parent.length <= directory.size()) {
      if (const int held = heldFd(parent.identity); held >= 0) {
        base = held;
        directory.remove_prefix(parent.length);
        if (directory.empty()) directory = ".";
      }
    }
    int fd = openFrom(base, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
    // Only the owner (or root) may keep the access time as it is; another
    // user's directory is listed all the same.
    if (fd < 0 && errno == EPERM && O_NOATIME != 0) fd = openFrom(base, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return start;
    struct stat status {};
    if (::fstat(fd, &status) == 0) start.identity = identityOf(status);
    const std::size_t slot = freeListing();
    OpenListing& listing = listings_[slot];
    listing.fd = fd;
    listing.started = false;
    listing.failed = false;
#ifdef __linux__
    listing.ended = false;
#endif
#ifdef __linux__
    if (listing.buffer.empty()) listing.buffer.resize(kListingBufferSize);
    const long got = listing.fill();
    if (got < 0) {
      closeFd(fd);
      listing.fd = -1;
      return start;
    }
    start.listing = got == 0 ? Listing::NoEntries : Listing::Entries;
#else
    listing.stream = ::fdopendir(fd);
    if (listing.stream == nullptr) {
      closeFd(fd);
      listing.fd = -1;
      return start;
    }
    listing.entry = ::readdir(listing.stream);
    start.listing = listing.entry == nullptr ? Listing::NoEntries : Listing::Entries;
#endif
    listing.inUse = true;
    listingOrigins_[slot] = ListingOrigin{start.identity, parent.identity};
    start.enumeration.id = static_cast<std::intptr_t>(slot);
    return start;
  }

  bool nextEntry(Enumeration enumeration) override { return listings_[slot(enumeration)].step(); }

  std::string_view entryName(Enumeration enumeration) override { return listings_[slot(enumeration)].name; }

  // A link counts as what it leads to, so a linked directory is walked.
  EntryKind entryKind(Enumeration enumeration) override {
    OpenListing& listing = listings_[slot(enumeration)];
#ifdef __linux__
    if (listing.type == DT_DIR) return EntryKind::Directory;
    if (listing.type != DT_LNK && listing.type != DT_UNKNOWN) return EntryKind::File;
#endif
    struct stat status {};
    const int fd = listingFd(listing);
    if (::fstatat(fd, listing.name, &status, 0) == 0 && S_ISDIR(status.st_mode)) return EntryKind::Directory;
    return EntryKind::File;
  }

  // The finished directory stays held: the walk goes on below it, so its
  // subdirectories are opened from it by their name alone.
  bool finishEnumeration(Enumeration enumeration) override {
    const std::size_t index = slot(enumeration);
    OpenListing& listing = listings_[index];
    if (!listing.inUse) return true;
    const bool complete = !listing.failed;
#ifdef __linux__
    const int fd = listing.fd;
    listing.fd = -1;
    listing.inUse = false;
    holdListed(listingOrigins_[index], fd);
#else
    closeListing(listing);
#endif
    return complete;
  }

  std::int64_t fileSize(std::string_view path, const ListedDirectory& in) override {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return kSizeNothingThere;
    const int directory = directoryOf(path, in);
    if (directory == kNoDirectory) return kSizeNothingThere;
    sizedPath_.clear();
    if (::fstatat(directory, name_.c_str(), &sized_, AT_SYMLINK_NOFOLLOW) != 0) return kSizeNothingThere;
    // The open that usually follows takes what it needs from here, so it
    // costs no second look-up.
    sizedPath_.assign(path);
    if (S_ISDIR(sized_.st_mode)) return kSizeDirectory;
    return static_cast<std::int64_t>(sized_.st_size);
  }

  // Non-blocking and without following a final link, so a FIFO, device or
  // link put where a candidate was is neither waited on nor read. No lock
  // is taken or honoured: locks are voluntary here, and honouring them
  // would let anyone hide a file by holding one.
  FileHandle openForReading(std::string_view path, const ListedDirectory& in) override {
    const bool sized = path == sizedPath_;
    if (sized && runLog_->is(sized_)) return FileHandle{runLog_->duplicate()};
    const int directory = directoryOf(path, in);
    if (directory == kNoDirectory || name_.empty()) return {};
    // Keeping the access time needs ownership (or root); the size look-up
    // told who owns the file.
    const bool keepAccessTime = privileged_ || (sized && sized_.st_uid == user_);
    const int flags = O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (keepAccessTime ? O_NOATIME : 0);
    int fd = retryOpenAt(directory, name_.c_str(), flags | O_NONBLOCK);
#ifdef __linux__
    if (fd < 0 && errno == EWOULDBLOCK) fd = openPastLease(directory, flags);
#endif
    if (fd < 0) return {};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return {};
    }
    // The file changed under its name since it was sized, into the log.
    if (runLog_->is(status)) {
      ::close(fd);
      return FileHandle{runLog_->duplicate()};
    }
#ifdef POSIX_FADV_RANDOM
    // Only the first bytes are wanted: reading ahead would fetch pages
    // nobody reads (or zero them, for a hole), and on a cold disk that is
    // most of the cost of a header.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#endif
    return FileHandle{fd};
  }

  // From the start whatever the descriptor's offset: the log's own is at
  // its end.
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::pread(static_cast<int>(file.id), buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return kReadFailed;
    }
  }

  void close(FileHandle file) override { closeFd(static_cast<int>(file.id)); }

  // Never through a link (a planted link could aim the log at any file),
  // only a regular file of one link (another would carry the records into
  // a file elsewhere), not an executable under the log's name, and only
  // while nobody else holds it.
  LogOpening openLog(std::string_view name) override {
    const std::string fileName(name);
    // Whatever else lies there is left unopened: opening a FIFO for writing
    // wakes its reader, and a device may act on being opened at all.
    struct stat planted {};
    if (::fstatat(AT_FDCWD, fileName.c_str(), &planted, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(planted.st_mode)) return refused(-1, LogTrouble::Reason::SymbolicLink);
      if (!S_ISREG(planted.st_mode)) return refused(-1, LogTrouble::Reason::NotRegularFile);
    }
    const int fd = retryOpenAt(AT_FDCWD, fileName.c_str(),
                               O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == ELOOP) return refused(-1, LogTrouble::Reason::SymbolicLink);
      return {FileHandle{}, systemTrouble(errno)};
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      return {FileHandle{}, systemTrouble(error)};
    }
    if (!S_ISREG(status.st_mode)) return refused(fd, LogTrouble::Reason::NotRegularFile);
    if (status.st_nlink != 1) return refused(fd, LogTrouble::Reason::OtherHardLinks);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && heldByAnother()) return refused(fd, LogTrouble::Reason::HeldByAnotherRun);
    char start[2] = {};
    if (status.st_size >= 2 && ::pread(fd, start, sizeof start, 0) == 2 && start[0] == 'M' && start[1] == 'Z') {
      return refused(fd, LogTrouble::Reason::BeginsLikeExecutable);
    }
    logSize_ = status.st_size;
    {
      std::lock_guard lock(runLog_->mutex);
      runLog_->identity = status;
      runLog_->fd = fd;
      runLog_->open.store(true, std::memory_order_release);
    }
    return {FileHandle{fd}, {}};
  }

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
    return appended ? LogTrouble{} : systemTrouble(error);
  }

  void closeLog(FileHandle log) override {
    {
      std::lock_guard lock(runLog_->mutex);
      if (runLog_->fd == static_cast<int>(log.id)) {
        runLog_->open.store(false, std::memory_order_relaxed);
        runLog_->fd = -1;
      }
    }
    closeFd(static_cast<int>(log.id));
  }

 private:
  static constexpr int kNoDirectory = -2;

  static LogOpening refused(int fd, LogTrouble::Reason reason) {
    closeFd(fd);
    return {FileHandle{}, {reason, {}}};
  }

#ifdef __linux__
  // A lease (a file server's oplock) refused the non-blocking open; that
  // open also told its holder to let go. Waits for that, bounded by the
  // kernel's lease-break time, through a handle on the same file, so what
  // is waited on cannot have become a FIFO meanwhile.
  int openPastLease(int directory, int flags) {
    const int pathFd = retryOpenAt(directory, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0) return -1;
    struct stat status {};
    int fd = -1;
    if (::fstat(pathFd, &status) == 0 && S_ISREG(status.st_mode)) {
      scratch_ = "/proc/self/fd/" + std::to_string(pathFd);
      fd = retryOpenAt(AT_FDCWD, scratch_.c_str(), flags & ~O_NOFOLLOW);
    }
    ::close(pathFd);
    return fd;
  }
#endif
  // Few enough to stay far below any descriptor limit.
  static constexpr std::size_t kMaxHeldDirectories = 64;

  static std::size_t slot(Enumeration enumeration) { return static_cast<std::size_t>(enumeration.id); }

  std::size_t freeListing() {
    for (std::size_t i = 0; i < listings_.size(); ++i) {
      if (!listings_[i].inUse) return i;
    }
    listings_.emplace_back();
    listingOrigins_.emplace_back();
    return listings_.size() - 1;
  }

  static int listingFd(const OpenListing& listing) {
#ifdef __linux__
    return listing.fd;
#else
    return ::dirfd(listing.stream);
#endif
  }

  static void closeListing(OpenListing& listing) {
#ifdef __linux__
    closeFd(listing.fd);
#else
    if (listing.stream != nullptr) ::closedir(listing.stream);
    listing.stream = nullptr;
#endif
    listing.fd = -1;
    listing.inUse = false;
  }

  // Splits off the file's name into name_ and returns a descriptor for the
  // directory it lies in: the one the walk listed, held since the listing or
  // opened now and found to be that same directory. A directory that is no
  // longer the one listed (a link put in its place, or anything else) is
  // gone: nothing is read through it. Held for the files that follow: the
  // table gives a directory's files one after another.
  int directoryOf(std::string_view path, ListedDirectory in) {
    if (in.length == 0 || in.length > path.size()) {
      const std::size_t cut = path.rfind('/');
      if (cut == std::string_view::npos) {
        name_.assign(path);
        return AT_FDCWD;
      }
      in = ListedDirectory{cut + 1, {}};
    }
    name_.assign(path.substr(in.length));
    const std::string_view directory = path.substr(0, in.length);
    if (in.identity.known) {
      if (read_.fd >= 0 && read_.identity == in.identity) return read_.fd;
      if (const int held = heldFd(in.identity); held >= 0) return held;
    } else if (read_.fd >= 0 && directory == unlistedPath_) {
      return read_.fd;
    }
    const int fd = openFrom(AT_FDCWD, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kNoDirectory;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || (in.identity.known && !(identityOf(status) == in.identity))) {
      ::close(fd);
      return kNoDirectory;
    }
    // Without a listing to go by, the path itself stands for the directory
    // until another comes.
    if (in.identity.known) {
      unlistedPath_.clear();
    } else {
      unlistedPath_.assign(directory);
    }
    // One directory held for reading at a time: the table gives a
    // directory's files together, and each thread of a run holding many
    // would add up to hundreds of descriptors.
    closeFd(read_.fd);
    read_ = HeldDirectory{identityOf(status), fd};
    return fd;
  }

  int heldFd(const DirectoryIdentity& identity) const {
    for (std::size_t i = held_.size(); i-- > 0;) {
      if (held_[i].identity == identity) return held_[i].fd;
    }
    return -1;
  }

  // Holds `fd` as the innermost directory; past the cap the innermost is
  // replaced, so a tree of any depth holds a bounded number of descriptors.
  int hold(const DirectoryIdentity& identity, int fd) {
    if (held_.size() == kMaxHeldDirectories) {
      closeFd(held_.back().fd);
      held_.pop_back();
    }
    held_.push_back(HeldDirectory{identity, fd});
    return fd;
  }

  // A finished listing stays held: the walk goes on below it, so its
  // subdirectories are opened from it by their name alone. What was held
  // above its parent belongs to directories the walk has left; when its
  // parent is not held at all, neither is anything it knows to be on its
  // way, so all of it goes and the held directories stay the chain of one
  // walk, however many threads list.
  void holdListed(const ListingOrigin& origin, int fd) {
    if (!origin.identity.known || heldFd(origin.identity) >= 0) {
      closeFd(fd);
      return;
    }
    std::size_t keep = 0;
    if (origin.parent.known) {
      for (std::size_t i = held_.size(); i-- > 0;) {
        if (held_[i].identity == origin.parent) {
          keep = i + 1;
          break;
        }
      }
    }
    while (held_.size() > keep) {
      closeFd(held_.back().fd);
      held_.pop_back();
    }
    hold(origin.identity, fd);
  }

  // Opens `path` below `base`, piece by piece when it is longer than
  // PATH_MAX, so no depth or length of path keeps a directory from being
  // read.
  int openFrom(int base, std::string_view path, int flags) {
    int ownedBase = -1;
    while (path.size() >= PATH_MAX) {
      // The piece keeps its final "/" and must leave room for the NUL
      // within PATH_MAX, so the cut is at offset PATH_MAX - 2 at most.
      std::size_t cut = path.rfind('/', PATH_MAX - 2);
      if (cut == std::string_view::npos || cut == 0) {
        closeFd(ownedBase);
        errno = ENAMETOOLONG;
        return -1;
      }
      scratch_.assign(path.substr(0, cut + 1));
      const int next = retryOpenAt(base, scratch_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      closeFd(ownedBase);
      if (next < 0) return -1;
      base = ownedBase = next;
      path.remove_prefix(cut + 1);
      if (path.empty()) path = ".";
    }
    scratch_.assign(path);
    const int fd = retryOpenAt(base, scratch_.c_str(), flags);
    const int error = errno;
    closeFd(ownedBase);
    errno = error;
    return fd;
  }

  std::vector<OpenListing> listings_;
  std::vector<ListingOrigin> listingOrigins_;
  // Descriptors of directories listed or read lately, the latest last.
  std::vector<HeldDirectory> held_;
  // The directory the latest file was read in, and its path when that
  // came without a listing.
  HeldDirectory read_;
  std::string unlistedPath_;
  std::int64_t logSize_ = 0;
  std::string name_;
  std::string scratch_;
  // What the latest size look-up found, for the open that follows it.
  std::string sizedPath_;
  struct stat sized_ {};
  const std::shared_ptr<RunLog> runLog_;
  const uid_t user_;
  const bool privileged_;
};

}  // namespace

std::unique_ptr<FileSystem> makeSerialFileSystem() {
  return std::make_unique<PosixFileSystem>(std::make_shared<RunLog>());
}

std::function<std::unique_ptr<FileSystem>()> serialFileSystems() {
  return [runLog = std::make_shared<RunLog>()]() -> std::unique_ptr<FileSystem> {
    return std::make_unique<PosixFileSystem>(runLog);
  };
}

}  // namespace direvive
