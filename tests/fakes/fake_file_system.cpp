#include "tests/fakes/fake_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace direvive::testing {

std::string native(std::string_view slashPath) {
  std::string path(slashPath);
  std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

FakeFileSystem::FakeFileSystem() {
  nodes_.push_back(Node{});
  nodes_[0].type = Type::Directory;
}

int FakeFileSystem::resolve(std::string_view path, char separator, bool followLast, int depth) {
  if (depth > 40) return -1;
  int at = 0;
  while (!path.empty()) {
    const std::size_t cut = path.find(separator);
    const std::string_view name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (nodes_[at].type != Type::Directory) return -1;
    if (name == "..") {
      at = nodes_[at].parent;
      continue;
    }
    const auto& children = nodes_[at].children;
    const auto found = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == name; });
    if (found == children.end()) return -1;
    at = found->second;
    const bool last = path.find_first_not_of(separator) == std::string_view::npos;
    if (nodes_[at].type == Type::Link && (!last || followLast)) {
      at = resolve(nodes_[at].linkTarget, '/', true, depth + 1);
      if (at < 0) return -1;
    }
  }
  return at;
}

int FakeFileSystem::add(std::string_view slashPath, Type type) {
  const std::size_t cut = slashPath.rfind('/');
  const std::string parentPath(slashPath.substr(0, cut));
  int parent = resolve(parentPath, '/', true);
  if (parent < 0) {
    addDirectory(parentPath);
    parent = resolve(parentPath, '/', true);
  }
  const std::string name(slashPath.substr(cut + 1));
  const int existingNode = resolve(slashPath, '/', false);
  if (existingNode >= 0 && existingNode != 0) return existingNode;
  Node node;
  node.type = type;
  node.parent = parent;
  nodes_.push_back(std::move(node));
  const int index = static_cast<int>(nodes_.size()) - 1;
  nodes_[static_cast<std::size_t>(parent)].children.emplace_back(name, index);
  return index;
}

FakeFileSystem::Node& FakeFileSystem::existing(std::string_view slashPath) {
  const int index = resolve(slashPath, '/', false);
  if (index < 0) {
    ADD_FAILURE() << "no such path in the fake: " << slashPath;
    return nodes_[0];
  }
  return nodes_[static_cast<std::size_t>(index)];
}

void FakeFileSystem::addDirectory(std::string_view path) {
  if (path.empty() || path == "/") return;
  add(path, Type::Directory);
}

void FakeFileSystem::addFile(std::string_view path, std::string content, std::optional<std::int64_t> size) {
  Node& node = nodes_[static_cast<std::size_t>(add(path, Type::File))];
  node.content = std::move(content);
  node.size = size;
}

void FakeFileSystem::addLink(std::string_view path, std::string_view target) {
  nodes_[static_cast<std::size_t>(add(path, Type::Link))].linkTarget = target;
}

void FakeFileSystem::addSpecial(std::string_view path) { add(path, Type::Special); }

void FakeFileSystem::remove(std::string_view path) {
  const int index = resolve(path, '/', false);
  if (index <= 0) return;
  auto& siblings = nodes_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(index)].parent)].children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](const auto& c) { return c.second == index; }),
                 siblings.end());
}

bool FakeFileSystem::exists(std::string_view path) { return resolve(path, '/', false) >= 0; }
std::string& FakeFileSystem::content(std::string_view path) { return existing(path).content; }
void FakeFileSystem::setSize(std::string_view path, std::int64_t size) { existing(path).size = size; }
void FakeFileSystem::failEnumeration(std::string_view path) { existing(path).failEnumeration = true; }
void FakeFileSystem::listNoEntries(std::string_view path) { existing(path).noEntries = true; }
void FakeFileSystem::failEnumerationAfter(std::string_view path, int entries) { existing(path).failAfter = entries; }
void FakeFileSystem::failOpen(std::string_view path) { existing(path).failOpen = true; }
void FakeFileSystem::limitRead(std::string_view path, std::size_t bytes) { existing(path).readLimit = bytes; }
void FakeFileSystem::failRead(std::string_view path) { existing(path).failRead = true; }

std::string FakeFileSystem::currentDirectory() {
  std::string path = native(currentDirectoryPath);
  if (path.empty() || path.back() != kPathSeparator) path.push_back(kPathSeparator);
  return path;
}

DirectoryIdentity FakeFileSystem::directoryIdentity(std::string_view directory) {
  const int node = resolve(directory, kPathSeparator, true);
  if (node < 0 || nodes_[static_cast<std::size_t>(node)].type != Type::Directory) return {};
  return DirectoryIdentity{1, static_cast<std::uint64_t>(node), true};
}

int FakeFileSystem::resolveIn(std::string_view path, const ListedDirectory& in) {
  if (in.length == 0 || in.length > path.size() || !in.identity.known) return resolve(path, kPathSeparator, false);
  const int directory = resolve(path.substr(0, in.length), kPathSeparator, true);
  if (directory < 0 || static_cast<std::uint64_t>(directory) != in.identity.file) return -1;
  const std::string_view name = path.substr(in.length);
  const auto& children = nodes_[static_cast<std::size_t>(directory)].children;
  const auto found = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == name; });
  return found == children.end() ? -1 : found->second;
}

EnumerationStart FakeFileSystem::beginEnumeration(std::string_view directory, const ListedDirectory&) {
  ++enumerationsBegun;
  EnumerationStart start;
  const int node = resolve(directory, kPathSeparator, true);
  if (node < 0 || nodes_[static_cast<std::size_t>(node)].type != Type::Directory ||
      nodes_[static_cast<std::size_t>(node)].failEnumeration) {
    return start;
  }
  start.listing = nodes_[static_cast<std::size_t>(node)].noEntries ? Listing::NoEntries : Listing::Entries;
  start.identity = DirectoryIdentity{1, static_cast<std::uint64_t>(node), true};
  enumerations_.push_back(OpenEnumeration{node, -1, true});
  start.enumeration.id = static_cast<std::intptr_t>(enumerations_.size()) - 1;
  maxOpenEnumerations = std::max(maxOpenEnumerations, ++openEnumerations);
  return start;
}

bool FakeFileSystem::nextEntry(Enumeration enumeration) {
  OpenEnumeration& open = enumerations_.at(static_cast<std::size_t>(enumeration.id));
  EXPECT_TRUE(open.open) << "an entry was asked of a finished enumeration";
  const Node& node = nodes_[static_cast<std::size_t>(open.node)];
  if (node.noEntries) return false;
  const int count = 2 + static_cast<int>(node.children.size());
  if (open.position >= count) return false;
  ++open.position;
  if (node.failAfter >= 0 && open.position >= node.failAfter) {
    open.position = count;
    open.broke = true;
  }
  return open.position < count;
}

std::string_view FakeFileSystem::nameAt(const OpenEnumeration& enumeration) {
  if (enumeration.position == 0) return ".";
  if (enumeration.position == 1) return "..";
  return nodes_[static_cast<std::size_t>(enumeration.node)]
      .children[static_cast<std::size_t>(enumeration.position - 2)]
      .first;
}

std::string_view FakeFileSystem::entryName(Enumeration enumeration) {
  return nameAt(enumerations_.at(static_cast<std::size_t>(enumeration.id)));
}

EntryKind FakeFileSystem::entryKind(Enumeration enumeration) {
  const OpenEnumeration& open = enumerations_.at(static_cast<std::size_t>(enumeration.id));
  if (open.position < 2) return EntryKind::Directory;
  int child = nodes_[static_cast<std::size_t>(open.node)].children[static_cast<std::size_t>(open.position - 2)].second;
  if (nodes_[static_cast<std::size_t>(child)].type == Type::Link) {
    child = resolve(nodes_[static_cast<std::size_t>(child)].linkTarget, '/', true);
  }
  return child >= 0 && nodes_[static_cast<std::size_t>(child)].type == Type::Directory ? EntryKind::Directory
                                                                                      : EntryKind::File;
}

bool FakeFileSystem::finishEnumeration(Enumeration enumeration) {
  OpenEnumeration& open = enumerations_.at(static_cast<std::size_t>(enumeration.id));
  EXPECT_TRUE(open.open) << "an enumeration was finished twice";
  open.open = false;
  --openEnumerations;
  return !open.broke;
}

std::int64_t FakeFileSystem::fileSize(std::string_view path, const ListedDirectory& in) {
  if (beforeSize) beforeSize(path);
  sizeLookups.emplace_back(path);
  while (!path.empty() && path.back() == kPathSeparator) path.remove_suffix(1);
  if (path.empty()) return kSizeNothingThere;
  const int index = resolveIn(path, in);
  if (index < 0) return kSizeNothingThere;
  const Node& node = nodes_[static_cast<std::size_t>(index)];
  switch (node.type) {
    case Type::Directory:
      return kSizeDirectory;
    case Type::Link:
      return static_cast<std::int64_t>(node.linkTarget.size());
    case Type::Special:
      return 0;
    case Type::File:
      break;
  }
  return node.size.value_or(static_cast<std::int64_t>(node.content.size()));
}

FileHandle FakeFileSystem::openForReading(std::string_view path, const ListedDirectory& in) {
  if (beforeOpen) beforeOpen(path);
  opened.emplace_back(path);
  const int index = resolveIn(path, in);
  if (index < 0) return {};
  const Node& node = nodes_[static_cast<std::size_t>(index)];
  // A held log is read through the log's own handle: it opens like any file.
  if (node.type != Type::File || node.failOpen) return {};
  const FileHandle handle{nextHandle_++};
  openFiles_[handle.id] = index;
  maxOpenFiles = std::max(maxOpenFiles, ++openFiles);
  return handle;
}

std::size_t FakeFileSystem::readStart(FileHandle file, unsigned char* buffer, std::size_t size) {
  const auto found = openFiles_.find(file.id);
  if (found == openFiles_.end()) {
    ADD_FAILURE() << "read from a file that is not open";
    return 0;
  }
  const Node& node = nodes_[static_cast<std::size_t>(found->second)];
  if (node.failRead) return kReadFailed;
  std::size_t count = std::min(size, node.content.size());
  if (node.readLimit) count = std::min(count, *node.readLimit);
  std::memcpy(buffer, node.content.data(), count);
  return count;
}

void FakeFileSystem::close(FileHandle file) {
  if (openFiles_.erase(file.id) == 0) {
    ADD_FAILURE() << "closed a file that is not open";
    return;
  }
  --openFiles;
}

LogOpening FakeFileSystem::openLog(std::string_view name) {
  if (refuseLog) return {FileHandle{}, refuseLog};
  const std::string path = currentDirectoryPath + "/" + std::string(name);
  int index = resolve(path, '/', false);
  if (index < 0) index = add(path, Type::File);
  Node& node = nodes_[static_cast<std::size_t>(index)];
  if (node.type != Type::File) return {FileHandle{}, {LogTrouble::Reason::NotRegularFile, {}}};
  if (node.held) return {FileHandle{}, {LogTrouble::Reason::HeldByAnotherRun, {}}};
  node.held = true;
  const FileHandle handle{nextHandle_++};
  openFiles_[handle.id] = index;
  return {handle, {}};
}

LogTrouble FakeFileSystem::appendLog(FileHandle log, std::string_view records) {
  appends.emplace_back(records);
  if (appendFails && appendFails(records)) return {LogTrouble::Reason::System, "No space left on device"};
  nodes_[static_cast<std::size_t>(openFiles_.at(log.id))].content += records;
  return {};
}

void FakeFileSystem::closeLog(FileHandle log) {
  const auto found = openFiles_.find(log.id);
  if (found == openFiles_.end()) {
    ADD_FAILURE() << "closed a log that is not open";
    return;
  }
  nodes_[static_cast<std::size_t>(found->second)].held = false;
  openFiles_.erase(found);
}

}  // namespace direvive::testing
