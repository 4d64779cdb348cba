// Files and directories as the scan sees them: the start directory, listings
// of the directories below it, sizes, reading a candidate's first bytes, and
// the one file the tool writes, its log. Below the start nothing is named by
// a path: a directory is reached through the one it was listed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace direvive {

// "\" on Windows, "/" elsewhere: every path the logic builds uses it.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline constexpr std::int64_t kSizeNothingThere = -1;
inline constexpr std::int64_t kSizeDirectory = -2;

// What a file or directory is, for telling one from another: device and
// inode (volume serial number and file index on Windows). Unknown
// identities never match.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool known = false;

  friend bool operator==(const Identity& a, const Identity& b) {
    return a.known && b.known && a.volume == b.volume && a.file == b.file;
  }
};

// Why a directory was not listed or a file not read: one of the tool's own
// reasons, or an error the system reported, whose words describe() gives.
struct Trouble {
  enum class Kind : std::uint8_t {
    None,
    System,
    // The name no longer leads to the directory the walk listed there (a
    // link or another directory took its place).
    NotTheDirectoryListed,
    // Listed as a file, found to be a directory when sized.
    DirectoryListedAsFile,
    // A second entry of one name in one listing (Windows, where names the
    // system cannot convert collide).
    ListedTwice,
    ListingBrokeOff,
    NotRegularFile,
    HeldByLease,
    // A directory reached without a link whose identity is that of one
    // walked already, not above it: a second bind mount of one directory,
    // or a file system that repeats identities. Its content may differ, so
    // leaving it out unsaid could hide a file.
    SameIdentityAsAnother,
    // A file kept online only (Windows): reading it would download it.
    OnlineOnly,
  };
  Kind kind = Kind::None;
  std::int32_t code = 0;  // with System

  explicit operator bool() const { return kind != Kind::None; }
};

enum class EntryKind : std::uint8_t {
  File,
  Directory,
  // A symbolic link (or reparse point) that leads to a directory; on a
  // file system the kernel makes up, any link, not looked through.
  LinkedDirectory,
};

// A directory the walk reached: where it lies (its parent and its name
// there) and what its listing showed it to be. Places are shared by every
// thread that works in or below them and never change once made; the
// platform holds directories open by place, never by identity or path.
// The start is a place whose parents are the directories above it, known
// by identity alone.
struct Place {
  // The start, or a directory above it (known by identity alone, no name):
  // level 0, whatever lies above.
  struct Top {};
  Place(Top, std::shared_ptr<const Place> above, std::string_view shownAs, const Identity& found,
        bool onMadeUp = false)
      : parent(std::move(above)), name(shownAs), identity(found), madeUp(onMadeUp) {}
  // A directory `in`'s listing gave as `listedAs`, of that kind: one level
  // below it, and reached through a link when listed as one. Without `in`
  // (a table filled by hand, without its start), one level below the start.
  Place(std::shared_ptr<const Place> in, std::string_view listedAs, EntryKind kind, const Identity& found,
        bool onMadeUp = false)
      : parent(std::move(in)),
        name(listedAs),
        identity(found),
        depth(parent != nullptr ? parent->depth + 1 : 1),
        throughLink(kind == EntryKind::LinkedDirectory),
        madeUp(onMadeUp) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // A chain of any depth goes level by level, not one call deeper per
  // level. Letting go of the parent may end it, and its parent with it:
  // instead of going one call deeper, a teardown nested in another on this
  // thread leaves its parent in the outermost one's slot, which lets go of
  // them one at a time. Every parent is let go of through its own count,
  // whose last release orders every other thread's reads of the place
  // before its end; the count alone (use_count()) would order nothing.
  ~Place() {
    static thread_local std::shared_ptr<const Place>* outermost = nullptr;
    if (outermost != nullptr) {
      // The outermost teardown's slot is empty while it lets go of a place.
      *outermost = std::move(parent);
      return;
    }
    std::shared_ptr<const Place> slot = std::move(parent);
    outermost = &slot;
    while (slot != nullptr) {
      std::shared_ptr<const Place> up = std::move(slot);
      up.reset();
    }
    outermost = nullptr;
  }

  std::shared_ptr<const Place> parent;
  // Its name in its parent's listing; the start's is its path as shown.
  std::string name;
  Identity identity;
  std::uint32_t depth = 0;  // levels below the start
  // Reached through a symbolic link (a reparse point on Windows).
  bool throughLink = false;
  // On a file system the kernel makes up: none of its links is followed.
  bool madeUp = false;
};
using PlaceRef = std::shared_ptr<const Place>;

// One entry of a listing, valid until the next call on its enumeration.
struct Entry {
  std::string_view name;
  EntryKind kind = EntryKind::File;
  // A name this listing already gave: not looked at again.
  bool listedTwice = false;
  // Windows: a file kept online only (a cloud drive's placeholder), with
  // the size its listing gives; -1 for every other entry. Opening one would
  // download it.
  std::int64_t onlineOnlySize = -1;
};

struct Enumeration {
  std::intptr_t id = -1;
};

// What beginning an enumeration gave.
enum class Listing { Entries, NoEntries, Failed };

struct EnumerationStart {
  Listing outcome = Listing::Failed;
  Enumeration enumeration;  // valid unless listing is Failed
  Identity identity;
  // Where a file system the kernel makes up (proc, sysfs, ...), rather
  // than one holding stored files, begins below the start.
  bool synthesized = false;
  // The directory lies on such a file system, the start's included.
  bool madeUp = false;
  Trouble trouble;  // with Failed: why
};

// The start directory, opened once; a place of nothing when it could not be.
struct Start {
  PlaceRef place;
  // As shown: a full path ending in the separator, or "./" when no path
  // leads to the start from here (then `relative`).
  std::string path;
  Trouble trouble;
  bool relative = false;
};

// What a size look-up found of a name: enough for the open that follows to
// make sure it opens the same file.
struct FileStatus {
  std::int64_t size = kSizeNothingThere;  // kSizeDirectory for a directory
  Identity identity;
  bool ownedByUser = false;
  Trouble trouble;  // with kSizeNothingThere: why
};

struct FileHandle {
  std::intptr_t id = -1;
  bool valid() const { return id != -1; }
};

struct FileOpening {
  FileHandle file;
  Trouble trouble;  // when the file is not valid
};

// Whether an open waits for a lease (a file server's oplock) to be let go.
enum class LeaseWait { No, Yes };

// How a header is read: as any read, or leaving the page cache as it found
// it (a page that had to come from the disk is dropped again).
enum class CacheUse { Plain, KeepOut };

// What readStart answers when the read failed, as opposed to delivering
// few or no bytes.
inline constexpr std::size_t kReadFailed = static_cast<std::size_t>(-1);

// Why the finding log could not be had or written: one of the tool's own
// reasons, or the system's words for an error it reported.
struct LogTrouble {
  enum class Reason {
    None,
    HeldByAnotherRun,
    SymbolicLink,
    NotRegularFile,
    OtherHardLinks,
    BeginsLikeExecutable,
    System,
  };
  Reason reason = Reason::None;
  std::string systemText;  // with Reason::System

  explicit operator bool() const { return reason != Reason::None; }
};

struct LogOpening {
  FileHandle file;
  LogTrouble trouble;
};

// Directories one file system keeps pinned, so held, while it works there
// (the walk lists a directory's subdirectories one after another, the table
// gives a directory's files together): while listing, the directory listed
// and its parent; while reading files, the directory they lie in. The
// start is held besides, to the end of the run.
inline constexpr std::size_t kPinnedWhileListing = 2;
inline constexpr std::size_t kPinnedWhileReading = 1;

struct FileSystem {
  virtual ~FileSystem() = default;

  // The current directory, opened once, with the directories above it;
  // its path as a full path ending in the separator, one that leads to it
  // from this process, or "./" when it has none.
  virtual Start openStart() = 0;

  // Enumeration of `name` below `parent`, opened through the directory the
  // walk holds for `parent`; an empty name lists `parent` itself. A name
  // its parent's listing gave as a directory is not followed should it be a
  // link now; one given as a link is, and the directory reached is judged
  // by its identity, which the start gives before any entry is read. nextEntry is true while there is an entry;
  // finishEnumeration releases it, also for NoEntries, and keeps the
  // directory held as `heldAs` when that is given, so what lies below it is
  // opened from it. False when the listing broke off on an error rather
  // than reaching its end: the entries after that point were never seen.
  virtual EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) = 0;
  virtual bool nextEntry(Enumeration enumeration, Entry& entry) = 0;
  virtual bool finishEnumeration(Enumeration enumeration, const PlaceRef& heldAs) = 0;

  // What `name` in `directory` is (a link is not followed): its size, or
  // kSizeDirectory, or kSizeNothingThere with the trouble, also when
  // `directory` is no longer the one the walk listed.
  virtual FileStatus fileStatus(const PlaceRef& directory, std::string_view name) = 0;
  // Read-only open of the regular file a size look-up saw, failing when the
  // name now leads to anything else. No lock is taken and none is honoured:
  // a lock would let anyone hide a file. The run's own log is not opened
  // again: its first bytes are read through the log's own handle. Without
  // waiting, a file under a lease fails with HeldByLease and the lease's
  // break is under way.
  virtual FileOpening openForReading(const PlaceRef& directory, std::string_view name, const FileStatus& seen,
                                     LeaseWait wait) = 0;
  // The first bytes, from the start of the file until `size` are in or the
  // file ends (a short read is read again, so a file system answering a few
  // bytes at a time hides nothing): the bytes delivered, or kReadFailed
  // with the error's code in `error`.
  virtual std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size, std::int32_t& error,
                                CacheUse use) = 0;
  virtual void close(FileHandle file) = 0;
  // The system's words for an error code a Trouble carries.
  virtual std::string describe(std::int32_t code) = 0;

  // Opens or creates the named file in the start directory as the finding
  // log: held exclusively, appending only (and readable), refused when a
  // link or anything but a regular file lies there, when it has other hard
  // links, or when another run holds it. The file is invalid when the log
  // cannot be had, and the trouble says why. readStart reads its first
  // bytes. Without a start, `name` is a path the user gave: a relative one
  // is taken from the directory the command was run in, before the
  // directory to scan was entered.
  virtual LogOpening openLog(const PlaceRef& start, std::string_view name) = 0;
  // Appends all of `records` after everything in the file, or, when the
  // file takes only part of them (a full disk), none: what was partly
  // written is cut off again, so no torn record stays behind. No trouble
  // when everything was appended; otherwise nothing was.
  virtual LogTrouble appendLog(FileHandle log, std::string_view records) = 0;
  virtual void closeLog(FileHandle log) = 0;
};

}  // namespace direvive
