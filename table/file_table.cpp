#include "table/file_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <unordered_set>

namespace direvive {
namespace {

// Large enough that a million names need few blocks, small enough that a
// tiny tree does not notice it.
constexpr std::size_t kArenaBlockSize = 256 * 1024;

std::size_t lengthPrefixSize(std::size_t length) {
  std::size_t bytes = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

char* putLengthPrefix(char* out, std::size_t length) {
  while (length >= 0x80) {
    *out++ = static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

std::size_t takeLengthPrefix(const char* in, std::size_t& offset) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[offset++]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return length;
  }
}

}  // namespace

char* FileTable::Arena::allocate(std::size_t size) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
    const std::size_t capacity = std::max(kArenaBlockSize, size);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
  }
  Block& block = blocks_.back();
  char* room = block.data.get() + block.used;
  block.used += size;
  return room;
}

FileTable::DirectoryIndex FileTable::addRoot(std::string_view path) {
  char* name = directoryNames_.allocate(path.size());
  std::memcpy(name, path.data(), path.size());
  // A root is its own parent: that is where putting a path together stops.
  directories_.push_back(Directory{name, static_cast<std::uint32_t>(path.size()), directoryCount()});
  return directoryCount() - 1;
}

FileTable::DirectoryIndex FileTable::addDirectory(DirectoryIndex parent, std::string_view name) {
  assert(parent < directoryCount());
  char* stored = directoryNames_.allocate(name.size());
  std::memcpy(stored, name.data(), name.size());
  directories_.push_back(Directory{stored, static_cast<std::uint32_t>(name.size()), parent});
  return directoryCount() - 1;
}

std::string_view FileTable::directoryName(DirectoryIndex directory) const {
  const Directory& entry = directories_[directory];
  return {entry.name, entry.length};
}

void FileTable::addFile(DirectoryIndex directory, std::string_view name) {
  char* record = fileNames_.allocate(lengthPrefixSize(name.size()) + name.size());
  std::memcpy(putLengthPrefix(record, name.size()), name.data(), name.size());
  if (runs_.empty() || runs_.back().directory != directory) runs_.push_back(Run{directory, 0});
  ++runs_.back().files;
  ++fileCount_;
}

bool FileTable::Reader::next() {
  while (leftInRun_ == 0) {
    if (run_ == table_.runs_.size()) return false;
    const Run& run = table_.runs_[run_++];
    enterDirectory(run.directory);
    leftInRun_ = run.files;
  }
  --leftInRun_;
  if (offset_ == table_.fileNames_.used(chunk_)) {
    ++chunk_;
    offset_ = 0;
  }
  const char* block = table_.fileNames_.block(chunk_);
  const std::size_t length = takeLengthPrefix(block, offset_);
  path_.resize(directoryLength_);
  path_.append(block + offset_, length);
  offset_ += length;
  return true;
}

// Runs of one directory are rare next to files, so rebuilding the directory
// part from the parent chain here costs nothing per file.
void FileTable::Reader::enterDirectory(DirectoryIndex directory) {
  chain_.clear();
  DirectoryIndex at = directory;
  for (; table_.directories_[at].parent != at; at = table_.directories_[at].parent) chain_.push_back(at);
  path_.assign(table_.directoryName(at));
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    path_.append(table_.directoryName(*it));
    path_.push_back(kPathSeparator);
  }
  directoryLength_ = path_.size();
}

namespace {

// One directory on the chain from the root to the one being walked. Its
// subdirectories were added to the table together while it was enumerated,
// so they are the consecutive indices [nextChild, endChild).
struct Level {
  FileTable::DirectoryIndex nextChild;
  FileTable::DirectoryIndex endChild;
  DirectoryIdentity identity;
  std::size_t pathLength;
};

struct IdentityHash {
  std::size_t operator()(const DirectoryIdentity& identity) const {
    return std::hash<std::uint64_t>()(identity.file * 0x9e3779b97f4a7c15u ^ identity.volume);
  }
};

// The identities of the directories on the chain. A directory met again
// below itself (a link or mount leading back up) would be walked again and
// again under ever longer paths. Hashed, so a deep tree costs no more per
// level than a shallow one; nodes are reused, so walking allocates nothing
// once the chain has been as deep before.
class Ancestors {
 public:
  bool contains(const DirectoryIdentity& identity) const { return identity.known && set_.count(identity) != 0; }

  void push(const DirectoryIdentity& identity) {
    if (!identity.known) return;
    if (spare_.empty()) {
      set_.insert(identity);
      return;
    }
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.value() = identity;
    set_.insert(std::move(node));
  }

  void pop(const DirectoryIdentity& identity) {
    if (identity.known) spare_.push_back(set_.extract(identity));
  }

 private:
  using Set = std::unordered_set<DirectoryIdentity, IdentityHash>;
  Set set_;
  std::vector<Set::node_type> spare_;
};

class Walk {
 public:
  Walk(FileSystem& files, FileTable& table) : files_(files), table_(table) {}

  // The chain lives in a vector, not on the call stack, so no depth of
  // tree can overflow the stack; the order is exactly the recursive one.
  // Returns how many directories could not be listed, in full or at all.
  std::int64_t run(std::string_view directory) {
    path_.assign(directory);
    if (path_.empty() || path_.back() != kPathSeparator) path_.push_back(kPathSeparator);
    enter(table_.addRoot(path_));
    while (!chain_.empty()) {
      Level& parent = chain_.back();
      if (parent.nextChild == parent.endChild) {
        ancestors_.pop(parent.identity);
        chain_.pop_back();
        continue;
      }
      const FileTable::DirectoryIndex child = parent.nextChild++;
      path_.resize(parent.pathLength);
      path_.append(table_.directoryName(child));
      path_.push_back(kPathSeparator);
      enter(child);
    }
    return unlisted_;
  }

 private:
  // Lists one directory: its files go into the table at once, its
  // subdirectories are recorded and walked only after the enumeration is
  // finished, so no more than one is ever open.
  void enter(FileTable::DirectoryIndex directory) {
    const EnumerationStart start = files_.beginEnumeration(path_);
    if (start.listing == Listing::Failed) {
      ++unlisted_;
      return;
    }
    // A link back up is left by rule, not for a failure: it is not counted.
    if (ancestors_.contains(start.identity)) {
      files_.finishEnumeration(start.enumeration);
      return;
    }
    const FileTable::DirectoryIndex firstChild = table_.directoryCount();
    while (files_.nextEntry(start.enumeration)) {
      const std::string_view name = files_.entryName(start.enumeration);
      if (files_.entryKind(start.enumeration) == EntryKind::File) {
        table_.addFile(directory, name);
      } else if (name != "." && name != "..") {
        table_.addDirectory(directory, name);
      }
    }
    if (!files_.finishEnumeration(start.enumeration)) ++unlisted_;
    chain_.push_back(Level{firstChild, table_.directoryCount(), start.identity, path_.size()});
    ancestors_.push(start.identity);
  }

  FileSystem& files_;
  FileTable& table_;
  std::string path_;
  std::vector<Level> chain_;
  Ancestors ancestors_;
  std::int64_t unlisted_ = 0;
};

}  // namespace

std::int64_t buildFileTable(FileSystem& files, std::string_view directory, FileTable& table) {
  return Walk(files, table).run(directory);
}

}  // namespace direvive
