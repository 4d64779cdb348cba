// Files and directories as the scan sees them: enumeration, sizes, reading a
// candidate's first bytes, and the one file the tool writes, its log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace direvive {

// "\" on Windows, "/" elsewhere: every path the logic builds uses it.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline constexpr std::int64_t kSizeNothingThere = -1;
inline constexpr std::int64_t kSizeDirectory = -2;

enum class EntryKind { File, Directory };

// What beginning an enumeration gave.
enum class Listing { Entries, NoEntries, Failed };

// Which directory an enumeration reads, so the walk can tell a link that
// leads back to one of its own ancestors. Unknown identities never match.
struct DirectoryIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool known = false;

  friend bool operator==(const DirectoryIdentity& a, const DirectoryIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.file == b.file;
  }
};

// The directory a path lies in, as the walk listed it: the path's first
// `length` bytes name it (its separator included), and `identity` is what
// its listing gave. A layer that can tells a directory that is no longer
// the one listed (swapped for a link to elsewhere) and reads nothing through
// it; it may also reach the directory through what it holds from the
// listing, so the path's length costs nothing. Length 0 names no
// directory: the path is resolved as it is.
struct ListedDirectory {
  std::size_t length = 0;
  DirectoryIdentity identity;
};

struct Enumeration {
  std::intptr_t id = -1;
};

struct EnumerationStart {
  Listing listing = Listing::Failed;
  Enumeration enumeration;  // valid unless listing is Failed
  DirectoryIdentity identity;
};

struct FileHandle {
  std::intptr_t id = -1;
  bool valid() const { return id != -1; }
};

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

struct FileSystem {
  virtual ~FileSystem() = default;

  // The current directory as a full path ending in the separator.
  virtual std::string currentDirectory() = 0;
  // The identity of the directory a path (ending in the separator) leads
  // to, links followed; unknown when it cannot be had. The walk asks this
  // of the start directory's ancestors only.
  virtual DirectoryIdentity directoryIdentity(std::string_view directory) {
    (void)directory;
    return {};
  }

  // Enumeration of one directory, given as a path ending in the separator.
  // nextEntry is true while there is a current entry (the first call makes
  // the first entry current); entryName and entryKind describe it until the
  // next call. finishEnumeration releases it, also for NoEntries. `parent`
  // is where the walk listed the directory's parent, when it did: only a
  // way to reach it sooner.
  virtual EnumerationStart beginEnumeration(std::string_view directory, const ListedDirectory& parent) = 0;
  EnumerationStart beginEnumeration(std::string_view directory) { return beginEnumeration(directory, {}); }
  virtual bool nextEntry(Enumeration enumeration) = 0;
  virtual std::string_view entryName(Enumeration enumeration) = 0;
  virtual EntryKind entryKind(Enumeration enumeration) = 0;
  // False when the listing broke off on an error rather than reaching its
  // end: the entries after that point were never seen.
  virtual bool finishEnumeration(Enumeration enumeration) = 0;

  // Size in bytes of what the path names itself (a link is not followed);
  // kSizeDirectory for a directory, kSizeNothingThere for nothing or failure,
  // or when `in` is no longer the directory the walk listed.
  virtual std::int64_t fileSize(std::string_view path, const ListedDirectory& in) = 0;
  std::int64_t fileSize(std::string_view path) { return fileSize(path, {}); }

  // Read-only open of an existing regular file, failing when it is anything
  // but a regular file. No lock is taken and none is honoured: a lock would
  // let anyone hide a file. The run's own log is not opened again: its
  // first bytes are read through the log's own handle. Fails, like fileSize,
  // when `in` is no longer the directory the walk listed.
  virtual FileHandle openForReading(std::string_view path, const ListedDirectory& in) = 0;
  FileHandle openForReading(std::string_view path) { return openForReading(path, {}); }
  // One read request from the start of the file: the bytes delivered, or
  // kReadFailed.
  virtual std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) = 0;
  virtual void close(FileHandle file) = 0;

  // Opens or creates the named file in the current directory as the finding
  // log: held exclusively, appending only, refused unless a regular file
  // with one link whose content does not begin like an executable. The
  // file is invalid when the log cannot be had, and the trouble says why.
  virtual LogOpening openLog(std::string_view name) = 0;
  // Appends all of `records` after everything in the file, or, when the
  // file takes only part of them (a full disk), none: what was partly
  // written is cut off again, so no torn record stays behind. No trouble
  // when everything was appended; otherwise nothing was.
  virtual LogTrouble appendLog(FileHandle log, std::string_view records) = 0;
  virtual void closeLog(FileHandle log) = 0;
};

}  // namespace direvive
