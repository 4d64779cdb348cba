// The ordered list of every file below a directory, and the walk that fills
// it. Reading it yields each file's name, its directory as a place the file
// system can reach it through, and, when asked, its full path; what to do
// with them is the driver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

// Why a file of the table is not looked at: it is neither sized nor opened.
enum class FileMark : std::uint8_t {
  None,
  // A name its listing gave before: not read again.
  ListedTwice,
  // Kept online only: opening it would download it.
  OnlineOnly,
};

// Full paths are not stored: a directory keeps its name and its parent, and
// the files of one directory form a run of names. A million paths then cost
// little more than their names, and a path is put together only when read.
class FileTable {
 public:
  using DirectoryIndex = std::uint32_t;

  // The walk's root, stored whole (its path ends in the separator), and
  // the place it was opened as; every other directory hangs below it.
  DirectoryIndex addRoot(std::string_view path, PlaceRef place = {});
  DirectoryIndex addDirectory(DirectoryIndex parent, std::string_view name, EntryKind kind = EntryKind::Directory);
  std::string_view directoryName(DirectoryIndex directory) const;
  bool throughLink(DirectoryIndex directory) const { return directories_[directory].throughLink; }
  // What listing the directory gave: its files are read through this
  // directory and no other.
  void setIdentity(DirectoryIndex directory, const Identity& identity);
  DirectoryIndex directoryCount() const { return static_cast<DirectoryIndex>(directories_.size()); }
  // The directory's full path, without a final separator below the root.
  std::string directoryPath(DirectoryIndex directory) const;
  // The walk is in `directory`, which it holds as `place` (and in every
  // directory above it, as told before): a reader then reaches the
  // directory's files through the very place the walk listed, also once
  // the walk has left it. The table keeps the place of a directory with
  // files until a reader asks for it, so the directories held open for
  // the walk are found again by the reader's place; asked for, the place
  // is no longer the table's to give.
  void walkIn(DirectoryIndex directory, PlaceRef place);
  void walkLeft(DirectoryIndex directory);

  // Appends a file of `directory` at the end of the table. An online-only
  // file keeps the size its listing gave.
  void addFile(DirectoryIndex directory, std::string_view name, FileMark mark = FileMark::None,
               std::int64_t listedSize = -1);
  std::size_t size() const { return fileCount_; }

  // Reads the table once from first to last. At the end of a table that is
  // still being filled, next() is false, and later takes up the files added
  // since, as long as they belong to directories added after the last one
  // read (the walk adds each directory's files at once). The views that
  // name() and path() return stay valid until the next call of next().
  class Reader {
   public:
    explicit Reader(const FileTable& table) : table_(table) {}
    bool next();
    // Stays valid as long as the table.
    std::string_view name() const { return name_; }
    FileMark mark() const { return mark_; }
    std::int64_t listedSize() const { return listedSize_; }
    std::string_view path();
    // The file's directory as a place: the one the walk listed, the first
    // time a reader asks for it or while the walk is in it; else the same
    // directory reached through the places above it.
    const PlaceRef& directory();

   private:
    struct Level {
      DirectoryIndex index;
      std::size_t pathLength;  // of path_ up to and with this level
      PlaceRef place;          // made when first asked for
    };
    void enterDirectory(DirectoryIndex directory);

    const FileTable& table_;
    std::size_t run_ = 0;  // the next run; run_ - 1 is being read
    std::uint32_t leftInRun_ = 0;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
    std::string_view name_;
    FileMark mark_ = FileMark::None;
    std::int64_t listedSize_ = -1;
    bool pathMade_ = false;
    std::string path_;
    // The current directory and every one above it, up to the root.
    std::vector<Level> chain_;
    std::vector<DirectoryIndex> climbed_;
  };
  Reader reader() const { return Reader(*this); }

 private:
  // Bytes in large blocks that never move, so stored names stay put and
  // growing costs no copying.
  class Arena {
   public:
    // Room for `size` bytes, in the current block when they fit.
    char* allocate(std::size_t size);
    const char* block(std::size_t index) const { return blocks_[index].data.get(); }
    std::size_t used(std::size_t index) const { return blocks_[index].used; }

   private:
    struct Block {
      std::unique_ptr<char[]> data;
      std::size_t capacity = 0;
      std::size_t used = 0;
    };
    std::vector<Block> blocks_;
  };

  struct Directory {
    const char* name;
    std::uint32_t length;
    DirectoryIndex parent;
    std::uint32_t depth;
    bool throughLink;
    // Its identity, unknown when both are 0 (no system gives that one).
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
  };
  struct Run {
    DirectoryIndex directory;
    std::uint32_t files;
  };

  Arena directoryNames_;
  // One record per file: its length and mark, its name's bytes, and for an
  // online-only file the size its listing gave.
  Arena fileNames_;
  std::vector<Directory> directories_;
  std::vector<Run> runs_;
  std::size_t fileCount_ = 0;
  PlaceRef root_;
  // The places of the directories the walk is in, by depth.
  std::vector<std::pair<DirectoryIndex, PlaceRef>> walking_;
  // The walk's places of directories with files, by run, until a reader
  // takes them: a reader asks for them in the order they came in. Taken
  // through a reader, which sees the table as it stands.
  struct Kept {
    std::size_t run;
    PlaceRef place;
  };
  mutable std::deque<Kept> kept_;
};

// A directory or file that was not looked at, and why.
struct NotLookedAt {
  std::string path;
  Trouble trouble;
};
// How many were not looked at, and the first few of them, in order.
struct NotLookedAtList {
  static constexpr std::size_t kNamed = 10;
  std::int64_t count = 0;
  std::vector<NotLookedAt> first;
  // How many are named; the rest are only counted.
  std::size_t named = kNamed;

  // Counts one; `path` is asked for only while there is room to name it.
  template <class Path>
  void add(Path&& path, const Trouble& trouble) {
    ++count;
    if (first.size() < named) first.push_back({std::string(path()), trouble});
  }
};

// What a user may leave out of the walk. Left out by these rules, a file or
// directory is not counted and not named, as it was asked for.
struct WalkRules {
  // Directories on another file system than the start's (another device;
  // on Windows another volume) are not entered, whether reached by name or
  // through a link. The start counts where its own links lead.
  bool oneFileSystem = false;
  // Entries below the start whose own name (a link's, not its target's)
  // matches one of these patterns: not in the table, not entered. See
  // matchesName.
  std::vector<std::string> excluded;
};

// Whether `name` matches `pattern`: "*" any run of characters, "?" one
// character (a UTF-8 sequence, else one byte), "[...]" one character of a
// set, "[!...]" one not in it ("a-z" a range of them; "]" first is one of
// the set), every other byte itself. Bytes compare as they are, except that
// with `caseBlind` ASCII letters match either case (Windows, as the
// extension test).
bool matchesName(std::string_view pattern, std::string_view name, bool caseBlind);
#ifdef _WIN32
inline constexpr bool kNamesCaseBlind = true;
#else
inline constexpr bool kNamesCaseBlind = false;
#endif

// How the walk may go about its work; the defaults list every directory on
// the calling thread.
struct WalkOptions {
  // Makes the file systems of threads that list directories ahead of the
  // walk, all from the run's one factory; empty: no such threads.
  std::function<std::unique_ptr<FileSystem>()> makeFiles;
  unsigned listers = 0;
  // Called on the walking thread every kProgressEvery files or so, with the
  // number of files in the table so far.
  std::function<void(std::size_t files)> progress;
  // Called on the walking thread each time a directory's entries are in
  // the table, so the table so far can be worked on while the walk goes on.
  std::function<void()> added;
  WalkRules rules{};
  // Places not looked at that the walk names; the rest it only counts.
  std::size_t placesNamed = NotLookedAtList::kNamed;
};
inline constexpr std::size_t kProgressEvery = 4096;

// Appends every file below the start directory, at any depth: a
// directory's own files in enumeration order, then the whole walk of each
// subdirectory in turn. A directory is not walked again below itself or
// below any directory above the start (a link back up), nor when it lies
// on a file system the kernel makes up (below the start); through links it
// is entered at most kMostEntriesThroughLinks times, and once more by its
// own link-free path. A directory whose identity the system cannot tell
// escapes those rules, so a link to one is followed only while fewer than
// kMostUnknownLinksDown such links lie on the way down: a loop through
// them ends there. A directory reached without a link whose identity is
// that of one walked already elsewhere (not above it) is not walked again
// and counts as not listed. Prints nothing; answers the directories that
// could not be listed, at all or to their end, in the walk's order (a
// directory left out by the other rules does not count).
inline constexpr int kMostEntriesThroughLinks = 4;
inline constexpr int kMostUnknownLinksDown = 4;
NotLookedAtList buildFileTable(FileSystem& files, const Start& start, FileTable& table,
                               const WalkOptions& options = {});

}  // namespace direvive
