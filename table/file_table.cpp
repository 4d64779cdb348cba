#include "table/file_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>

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
  directories_.push_back(Directory{name, static_cast<std::uint32_t>(path.size()), directoryCount(), 0, 0});
  return directoryCount() - 1;
}

FileTable::DirectoryIndex FileTable::addDirectory(DirectoryIndex parent, std::string_view name) {
  assert(parent < directoryCount());
  char* stored = directoryNames_.allocate(name.size());
  std::memcpy(stored, name.data(), name.size());
  directories_.push_back(Directory{stored, static_cast<std::uint32_t>(name.size()), parent, 0, 0});
  return directoryCount() - 1;
}

void FileTable::setIdentity(DirectoryIndex directory, const DirectoryIdentity& identity) {
  Directory& entry = directories_[directory];
  entry.volume = identity.known ? identity.volume : 0;
  entry.file = identity.known ? identity.file : 0;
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
  const Directory& entry = table_.directories_[directory];
  identity_ = DirectoryIdentity{entry.volume, entry.file, entry.volume != 0 || entry.file != 0};
}

}  // namespace direvive
