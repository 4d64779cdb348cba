// The ordered list of every file below a directory, and the walk that fills
// it. Reading it yields full paths in order; what to do with them is the
// driver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace direvive {

// Full paths are not stored: a directory keeps its name and its parent, and
// the files of one directory form a run of names. A million paths then cost
// little more than their names, and a path is put together only when read.
class FileTable {
 public:
  using DirectoryIndex = std::uint32_t;

  // The walk's root, stored whole; every other directory hangs below one.
  DirectoryIndex addRoot(std::string_view path);
  DirectoryIndex addDirectory(DirectoryIndex parent, std::string_view name);
  std::string_view directoryName(DirectoryIndex directory) const;
  // What listing the directory gave: reading its files goes through this
  // directory and no other.
  void setIdentity(DirectoryIndex directory, const DirectoryIdentity& identity);
  DirectoryIndex directoryCount() const { return static_cast<DirectoryIndex>(directories_.size()); }

  // Appends a file of `directory` at the end of the table.
  void addFile(DirectoryIndex directory, std::string_view name);
  std::size_t size() const { return fileCount_; }

  // Reads the table once from first to last. At the end of a table that is
  // still being filled, next() is false, and later takes up the files added
  // since, as long as they belong to directories added after the last one
  // read (the walk adds each directory's files at once). The view that
  // path() returns stays valid until the next call of next().
  class Reader {
   public:
    explicit Reader(const FileTable& table) : table_(table) {}
    bool next();
    std::string_view path() const { return path_; }
    // The directory of path() as the walk listed it.
    ListedDirectory directory() const { return {directoryLength_, identity_}; }

   private:
    void enterDirectory(DirectoryIndex directory);

    const FileTable& table_;
    std::size_t run_ = 0;
    std::uint32_t leftInRun_ = 0;
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
    std::size_t directoryLength_ = 0;
    DirectoryIdentity identity_;
    std::string path_;
    std::vector<DirectoryIndex> chain_;
  };
  Reader reader() const { return Reader(*this); }

 private:
  // Bytes in large blocks that never move, so stored names stay put and
  // growing costs no copying.
  class Arena {
   public:
    // Room for `size` bytes, in the current block when they fit.
    char* allocate(std::size_t size);
    std::size_t blockCount() const { return blocks_.size(); }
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
    // Its identity, unknown when both are 0 (no system gives that one);
    // kept apart so a directory costs 32 bytes.
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
  };
  struct Run {
    DirectoryIndex directory;
    std::uint32_t files;
  };

  Arena directoryNames_;
  Arena fileNames_;  // one record per file: length, then the name's bytes
  std::vector<Directory> directories_;
  std::vector<Run> runs_;
  std::size_t fileCount_ = 0;
};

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
};
inline constexpr std::size_t kProgressEvery = 4096;

// Appends every file below `directory`, at any depth: a directory's own files
// in enumeration order, then the whole walk of each subdirectory in turn.
// Unreadable directories add nothing. A directory is not walked again below
// itself or below any directory above `directory` (a link back up), and no
// directory is entered more than kMaxEntries times. Prints nothing; returns
// how many directories could not be listed, at all or to their end (a
// directory left out by those two rules does not count).
inline constexpr int kMaxEntries = 4;
std::int64_t buildFileTable(FileSystem& files, std::string_view directory, FileTable& table,
                            const WalkOptions& options = {});

}  // namespace direvive
