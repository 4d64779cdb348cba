/*
 * Stores the walk's directories and files compactly and reads them back in the order they were
 * added. Directory names go to one arena and each file to another, as a record holding a
 * variable-length prefix that packs the name's length and mark, the name's bytes, and for an
 * online-only file its listed size. Consecutive files of one directory form a run. A Reader steps
 * through the runs and records, rebuilds the path only for the levels that changed, and hands out
 * each directory's place. That place is the one the walk kept, the one it is in now, or one built
 * below the parent's place.
 */
#include "table/file_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace direvive {
namespace {

// Large enough that a million names need few blocks, small enough that a
// tiny tree does not notice it.
constexpr std::size_t kArenaBlockSize = 256 * 1024;

// Seven bits per byte, so 300 needs 2 bytes: 300 is at least 0x80, and 300 >> 7 = 2 is not.
std::size_t lengthPrefixSize(std::size_t length) {
  std::size_t bytes = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

// Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC then
// 0x02.
char* putLengthPrefix(char* out, std::size_t length) {
  while (length >= 0x80) {
    *out++ = static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

// Undoes putLengthPrefix and leaves `offset` just past the prefix, on the name's first byte.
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
  // A request that does not fit opens a new block and leaves the old block's rest unused, so a
  // record never spans blocks. A request larger than kArenaBlockSize gets a block of exactly its
  // size.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
    const std::size_t capacity = std::max(kArenaBlockSize, size);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
  }
  Block& block = blocks_.back();
  char* room = block.data.get() + block.used;
  block.used += size;
  return room;
}

FileTable::DirectoryIndex FileTable::addRoot(std::string_view path, PlaceRef place) {
  char* name = directoryNames_.allocate(path.size());
  std::memcpy(name, path.data(), path.size());
  // A root is its own parent: that is where putting a path together stops.
  directories_.push_back(Directory{name, static_cast<std::uint32_t>(path.size()), directoryCount(), 0, false, 0, 0});
  // Without a place the root's identity stays 0, 0, which counts as unknown.
  if (place != nullptr) setIdentity(directoryCount() - 1, place->identity);
  root_ = std::move(place);
  return directoryCount() - 1;
}

FileTable::DirectoryIndex FileTable::addDirectory(DirectoryIndex parent, std::string_view name, EntryKind kind) {
  assert(parent < directoryCount());
  char* stored = directoryNames_.allocate(name.size());
  std::memcpy(stored, name.data(), name.size());
  directories_.push_back(Directory{stored, static_cast<std::uint32_t>(name.size()), parent,
                                   directories_[parent].depth + 1, kind == EntryKind::LinkedDirectory, 0, 0});
  return directoryCount() - 1;
}

void FileTable::setIdentity(DirectoryIndex directory, const Identity& identity) {
  Directory& entry = directories_[directory];
  // An unknown identity is stored as volume 0 and file 0, the pair Directory reads as unknown.
  entry.volume = identity.known ? identity.volume : 0;
  entry.file = identity.known ? identity.file : 0;
}

std::string_view FileTable::directoryName(DirectoryIndex directory) const {
  const Directory& entry = directories_[directory];
  return {entry.name, entry.length};
}

std::string FileTable::directoryPath(DirectoryIndex directory) const {
  std::vector<DirectoryIndex> chain;
  DirectoryIndex at = directory;
  // Climbs until it reaches a directory that is its own parent (a root). The root's stored path
  // already ends in the separator, so root "/a/" with b and c below gives "/a/b/c".
  for (; directories_[at].parent != at; at = directories_[at].parent) chain.push_back(at);
  std::string path(directoryName(at));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) path.push_back(kPathSeparator);
    path.append(directoryName(*it));
  }
  return path;
}

void FileTable::walkIn(DirectoryIndex directory, PlaceRef place) {
  const std::uint32_t depth = directories_[directory].depth;
  // The place is kept for a reader only when this directory's files are the last run added, keyed
  // by that run's index.
  if (place != nullptr && !runs_.empty() && runs_.back().directory == directory) {
    kept_.push_back(Kept{runs_.size() - 1, place});
  }
  // Cuts off any deeper levels left from a sibling the walk has left.
  walking_.resize(depth + 1);
  walking_[depth] = {directory, std::move(place)};
}

void FileTable::walkLeft(DirectoryIndex directory) {
  // Keeps only the levels above this directory, dropping its own level and everything below it.
  walking_.resize(std::min<std::size_t>(walking_.size(), directories_[directory].depth));
}

void FileTable::addFile(DirectoryIndex directory, std::string_view name, FileMark mark, std::int64_t listedSize) {
  // The mark takes the low two bits: "ab" marked OnlineOnly gives 2 << 2 | 2 = 10, one prefix
  // byte.
  const std::size_t prefixed = name.size() << 2 | static_cast<std::size_t>(mark);
  const std::size_t sizeBytes = mark == FileMark::OnlineOnly ? sizeof listedSize : 0;
  char* record = fileNames_.allocate(lengthPrefixSize(prefixed) + name.size() + sizeBytes);
  char* at = putLengthPrefix(record, prefixed);
  std::memcpy(at, name.data(), name.size());
  if (sizeBytes != 0) std::memcpy(at + name.size(), &listedSize, sizeBytes);
  // A directory whose files resume after another directory's starts a new run.
  if (runs_.empty() || runs_.back().directory != directory) runs_.push_back(Run{directory, 0});
  ++runs_.back().files;
  ++fileCount_;
}

bool FileTable::Reader::next() {
  // Runs that are already read are not looked at again, so once this returns false a later call
  // picks up only runs added since.
  while (leftInRun_ == 0) {
    if (run_ == table_.runs_.size()) return false;
    const Run& run = table_.runs_[run_++];
    enterDirectory(run.directory);
    leftInRun_ = run.files;
  }
  --leftInRun_;
  // A record never spans two blocks: one that ends a block is followed by
  // one at the start of the next.
  if (offset_ == table_.fileNames_.used(chunk_)) {
    ++chunk_;
    offset_ = 0;
  }
  const char* block = table_.fileNames_.block(chunk_);
  const std::size_t prefixed = takeLengthPrefix(block, offset_);
  const std::size_t length = prefixed >> 2;
  mark_ = static_cast<FileMark>(prefixed & 3);
  name_ = std::string_view(block + offset_, length);
  offset_ += length;
  // -1 unless the record carries a listed size.
  listedSize_ = -1;
  if (mark_ == FileMark::OnlineOnly) {
    std::memcpy(&listedSize_, block + offset_, sizeof listedSize_);
    offset_ += sizeof listedSize_;
  }
  pathMade_ = false;
  return true;
}

std::string_view FileTable::Reader::path() {
  if (!pathMade_) {
    // path_ holds the directory's path up to its separator, so this drops the previous file's
    // name.
    path_.resize(chain_.back().pathLength);
    path_.append(name_);
    pathMade_ = true;
  }
  return path_;
}

// The next run's directory is mostly the last one's sibling or child, so
// only the levels below the one both share are put together again: a
// directory costs its own levels, not its depth.
void FileTable::Reader::enterDirectory(DirectoryIndex directory) {
  const auto& directories = table_.directories_;
  // The first run seeds the chain with the root, whose place is the one addRoot was given.
  if (chain_.empty()) {
    DirectoryIndex root = directory;
    while (directories[root].parent != root) root = directories[root].parent;
    path_.assign(table_.directoryName(root));
    chain_.push_back(Level{root, path_.size(), table_.root_});
  }
  climbed_.clear();
  DirectoryIndex at = directory;
  // Climbs until it reaches a level the chain already holds at the same depth, the deepest
  // directory shared with the last run; the root at level 0 ends any climb.
  for (;;) {
    const std::uint32_t depth = directories[at].depth;
    if (depth < chain_.size() && chain_[depth].index == at) break;
    climbed_.push_back(at);
    at = directories[at].parent;
  }
  // The new levels have no place yet; directory() builds one only when asked.
  chain_.resize(directories[at].depth + 1);
  path_.resize(chain_.back().pathLength);
  for (auto it = climbed_.rbegin(); it != climbed_.rend(); ++it) {
    path_.append(table_.directoryName(*it));
    path_.push_back(kPathSeparator);
    chain_.push_back(Level{*it, path_.size(), nullptr});
  }
  pathMade_ = false;
}

const PlaceRef& FileTable::Reader::directory() {
  if (chain_.back().place != nullptr) return chain_.back().place;
  // Runs passed without asking give their places up.
  auto& kept = table_.kept_;
  while (!kept.empty() && kept.front().run + 1 < run_) kept.pop_front();
  if (!kept.empty() && kept.front().run + 1 == run_) {
    chain_.back().place = std::move(kept.front().place);
    kept.pop_front();
    // The levels above are the walk's too: a later directory below them is
    // reached through them.
    for (std::size_t level = chain_.size() - 1; level > 1 && chain_[level - 1].place == nullptr; --level) {
      chain_[level - 1].place = chain_[level].place->parent;
    }
    return chain_.back().place;
  }
  std::size_t made = chain_.size();
  while (made > 1 && chain_[made - 1].place == nullptr) --made;
  for (std::size_t level = made; level < chain_.size(); ++level) {
    const DirectoryIndex index = chain_[level].index;
    if (level < table_.walking_.size() && table_.walking_[level].first == index) {
      chain_[level].place = table_.walking_[level].second;
      continue;
    }
    const Directory& entry = table_.directories_[index];
    chain_[level].place = std::make_shared<const Place>(
        chain_[level - 1].place, std::string_view(entry.name, entry.length),
        entry.throughLink ? EntryKind::LinkedDirectory : EntryKind::Directory,
        Identity{entry.volume, entry.file, entry.volume != 0 || entry.file != 0});
  }
  return chain_.back().place;
}

}  // namespace direvive
