// The in-memory file system the unit tests drive. In this file, in order:
//   - names in the platform's separator, and nodes found by name, path or
//     place;
//   - building a tree (directories, files, links, hard links, renames) and
//     the faults and oddities a test asks for;
//   - the FileSystem calls: the start, listings, sizes, opens and reads,
//     and the log, each recording what was asked.
#include "tests/fakes/fake_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace direvive::testing {

// Turns a slash path into the platform's separator, so "a/b" becomes "a\b" where kPathSeparator is
// a backslash. The fake's own paths stay slash separated.
std::string native(std::string_view slashPath) {
  std::string path(slashPath);
  std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

// Node 0 is the root directory. remove and rename ignore index 0, so it is never unlinked or
// moved.
FakeFileSystem::FakeFileSystem() {
  nodes_.push_back(Node{});
  nodes_[0].type = Type::Directory;
}

// Looks up one name in a directory node and returns its index, or -1. "." and "" give the
// directory itself, ".." gives its parent, and a negative index or a non-directory gives -1. A
// child that is a link is returned unfollowed.
int FakeFileSystem::child(int directory, std::string_view name) {
  if (directory < 0 || nodes_[static_cast<std::size_t>(directory)].type != Type::Directory) return -1;
  if (name == "." || name.empty()) return directory;
  if (name == "..") return nodes_[static_cast<std::size_t>(directory)].parent;
  const auto& children = nodes_[static_cast<std::size_t>(directory)].children;
  const auto found = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == name; });
  return found == children.end() ? -1 : found->second;
}

// Follows a chain of links to the first node that is not a link. Each target is resolved as a
// slash path from the root, with its own last link left unfollowed. A dangling target, or a node
// that is still a link after 41 hops, gives -1.
int FakeFileSystem::follow(int node) {
  for (int depth = 0; node >= 0 && nodes_[static_cast<std::size_t>(node)].type == Type::Link; ++depth) {
    if (depth > 40) return -1;
    node = resolve(nodes_[static_cast<std::size_t>(node)].linkTarget, '/', false);
  }
  return node;
}

// Walks the path from the root one name at a time, skipping empty and "." names, so "a//b/"
// resolves like "a/b". A link before the last name is always followed, recursively, with depth
// counting nested links up to 40. The last name's link is followed only when followLast is set.
// Link targets are always read as slash paths, whatever separator the caller used.
int FakeFileSystem::resolve(std::string_view path, char separator, bool followLast, int depth) {
  if (depth > 40) return -1;
  int at = 0;
  while (!path.empty()) {
    const std::size_t cut = path.find(separator);
    const std::string_view name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    at = child(at, name);
    if (at < 0) return -1;
    // Trailing separators count as the end, so "dir/link/" still leaves link unfollowed when
    // followLast is false.
    const bool last = path.find_first_not_of(separator) == std::string_view::npos;
    if (nodes_[static_cast<std::size_t>(at)].type == Type::Link && (!last || followLast)) {
      at = resolve(nodes_[static_cast<std::size_t>(at)].linkTarget, '/', true, depth + 1);
      if (at < 0) return -1;
    }
  }
  return at;
}

// Maps a Place to a node by climbing to the nearest place with depth 0 and a name. It starts from
// the node number kept in that place's identity and replays the names below it. A link reached
// where the place did not come through one, or a known identity that differs from the node
// reached, gives NotTheDirectoryListed. A missing name or dangling link gives kNoSuchEntry.
int FakeFileSystem::resolvePlace(const Place& place, Trouble& trouble) {
  std::vector<const Place*> chain;
  const Place* at = &place;
  // The start is held by the identity it was opened as; the levels below
  // are found by name and checked.
  for (; at != nullptr && !(at->depth == 0 && !at->name.empty()); at = at->parent.get()) chain.push_back(at);
  // With no such top place, or a top identity past the node table, the place cannot be located.
  if (at == nullptr || at->identity.file >= nodes_.size()) {
    trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
    return -1;
  }
  int node = static_cast<int>(at->identity.file);
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    node = child(node, (*level)->name);
    if (node >= 0 && !(*level)->throughLink && nodes_[static_cast<std::size_t>(node)].type == Type::Link) {
      trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      return -1;
    }
    node = follow(node);
    if (node < 0) {
      trouble = {Trouble::Kind::System, kNoSuchEntry};
      return -1;
    }
    if ((*level)->identity.known && static_cast<std::uint64_t>(node) != (*level)->identity.file) {
      trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
      return -1;
    }
  }
  return node;
}

// Builds the path stored in the recording lists: the top place's name, then each level's name
// followed by a separator, then `name`. For example, top "/r/", levels "a" and "b", and name "f"
// give "/r/a/b/f", with slashes as kPathSeparator.
std::string FakeFileSystem::pathOf(const Place& place, std::string_view name) const {
  std::vector<const Place*> chain;
  const Place* at = &place;
  for (; at != nullptr && !(at->depth == 0 && !at->name.empty()); at = at->parent.get()) chain.push_back(at);
  std::string path = at != nullptr ? at->name : std::string();
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    path += (*level)->name;
    path.push_back(kPathSeparator);
  }
  path += name;
  return path;
}

// Creates a node under its parent path. Missing parents are made first through addDirectory, which
// comes back here. If the path already resolves, without following its last link, to a node other
// than the root, that node is returned with its type unchanged, and the callers then overwrite
// their own fields on it.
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
  // The root is excluded because resolve returns node 0 for a path made only of separators and
  // dots.
  if (existingNode >= 0 && existingNode != 0) return existingNode;
  Node node;
  node.type = type;
  node.parent = parent;
  nodes_.push_back(std::move(node));
  const int index = static_cast<int>(nodes_.size()) - 1;
  nodes_[static_cast<std::size_t>(parent)].children.emplace_back(name, index);
  return index;
}

// On a missing path the test is marked failed and the root node is returned, so the setters below
// write onto the root rather than out of bounds.
FakeFileSystem::Node& FakeFileSystem::existing(std::string_view slashPath) {
  const int index = resolve(slashPath, '/', false);
  if (index < 0) {
    ADD_FAILURE() << "no such path in the fake: " << slashPath;
    return nodes_[0];
  }
  return nodes_[static_cast<std::size_t>(index)];
}

// The root already exists, so "" and "/" are ignored.
void FakeFileSystem::addDirectory(std::string_view path) {
  if (path.empty() || path == "/") return;
  add(path, Type::Directory);
}

void FakeFileSystem::addFile(std::string_view path, std::string content, std::optional<std::int64_t> size) {
  // With no size given, sizes come from the content's length. A given size replaces it in
  // fileStatus and in the online-only size, but not in what readStart returns.
  Node& node = nodes_[static_cast<std::size_t>(add(path, Type::File))];
  node.content = std::move(content);
  node.size = size;
}

void FakeFileSystem::addLink(std::string_view path, std::string_view target) {
  nodes_[static_cast<std::size_t>(add(path, Type::Link))].linkTarget = target;
}

void FakeFileSystem::addSpecial(std::string_view path) { add(path, Type::Special); }

// Adds a second directory entry for an existing node, so both names share one node. The extra name
// is counted in `names`, which openLog checks. A failing ASSERT returns from this function only.
void FakeFileSystem::addHardLink(std::string_view path, std::string_view existing) {
  const int node = resolve(existing, '/', false);
  ASSERT_GT(node, 0) << "no such path in the fake: " << existing;
  const std::size_t cut = path.rfind('/');
  const int parent = resolve(path.substr(0, cut), '/', true);
  ASSERT_GE(parent, 0) << "no directory for " << path;
  nodes_[static_cast<std::size_t>(parent)].children.emplace_back(std::string(path.substr(cut + 1)), node);
  ++nodes_[static_cast<std::size_t>(node)].names;
}

// Unlinks the node from its recorded parent by index, so every name it has in that directory goes.
// The node stays in the table, and other directories holding it through addHardLink keep their
// entries.
void FakeFileSystem::remove(std::string_view path) {
  const int index = resolve(path, '/', false);
  if (index <= 0) return;
  auto& siblings = nodes_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(index)].parent)].children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](const auto& c) { return c.second == index; }),
                 siblings.end());
}

// Moves the node to a new parent and name. Nodes below it move along, since each holds only its
// parent's index.
void FakeFileSystem::rename(std::string_view from, std::string_view to) {
  const int index = resolve(from, '/', false);
  if (index <= 0) {
    ADD_FAILURE() << "no such path in the fake: " << from;
    return;
  }
  remove(from);
  const std::size_t cut = to.rfind('/');
  const int parent = resolve(to.substr(0, cut), '/', true);
  ASSERT_GE(parent, 0) << "no directory for " << to;
  nodes_[static_cast<std::size_t>(index)].parent = parent;
  nodes_[static_cast<std::size_t>(parent)].children.emplace_back(std::string(to.substr(cut + 1)), index);
}

bool FakeFileSystem::exists(std::string_view path) { return resolve(path, '/', false) >= 0; }
std::string& FakeFileSystem::content(std::string_view path) { return existing(path).content; }
void FakeFileSystem::setSize(std::string_view path, std::int64_t size) { existing(path).size = size; }
void FakeFileSystem::markSynthesized(std::string_view path) { existing(path).synthesized = true; }
// True when the node or any directory above it, up to the root, was marked synthesized.
bool FakeFileSystem::madeUp(int node) const {
  for (int at = node;; at = nodes_[static_cast<std::size_t>(at)].parent) {
    if (nodes_[static_cast<std::size_t>(at)].synthesized) return true;
    if (at == 0) return false;
  }
}
void FakeFileSystem::hideIdentity(std::string_view path) { existing(path).identityHidden = true; }
void FakeFileSystem::mountHere(std::string_view path) { existing(path).mounted = true; }

// The nearest mounted directory at or above the node names the volume as 2 plus its index, so a
// mount at node 5 gives volume 7. Otherwise the volume is 1; the root never counts as mounted
// because the loop stops before index 0.
std::uint64_t FakeFileSystem::volumeOf(int node) const {
  for (int at = node; at > 0; at = nodes_[static_cast<std::size_t>(at)].parent) {
    if (nodes_[static_cast<std::size_t>(at)].mounted) return 2 + static_cast<std::uint64_t>(at);
  }
  return 1;
}
void FakeFileSystem::listAsFile(std::string_view path) { existing(path).listedAsFile = true; }
void FakeFileSystem::listTwice(std::string_view path) { existing(path).listedTwice = true; }
void FakeFileSystem::keepOnlineOnly(std::string_view path) { existing(path).onlineOnly = true; }
// `refusals` counts the opens without waiting that fail with HeldByLease before the lease gives
// way. neverLetsGo makes every open fail.
void FakeFileSystem::lease(std::string_view path, int refusals, bool neverLetsGo) {
  Node& node = existing(path);
  node.leaseRefusals = refusals;
  node.leaseNeverLetsGo = neverLetsGo;
}
void FakeFileSystem::failEnumeration(std::string_view path) { existing(path).failEnumeration = true; }
void FakeFileSystem::listNoEntries(std::string_view path) { existing(path).noEntries = true; }
// `entries` counts positions including "." and "..", as nextEntry traces.
void FakeFileSystem::failEnumerationAfter(std::string_view path, int entries) { existing(path).failAfter = entries; }
void FakeFileSystem::failOpen(std::string_view path) { existing(path).failOpen = true; }
void FakeFileSystem::limitRead(std::string_view path, std::size_t bytes) { existing(path).readLimit = bytes; }
void FakeFileSystem::failRead(std::string_view path) { existing(path).failRead = true; }

// Reports currentDirectoryPath as the start, with a trailing separator added, or as "./" marked
// relative when startWithoutPath is set. The start place hangs from a chain of nameless top places
// with volume 1, one per directory above it, root first. Because the start carries its own name,
// resolvePlace and pathOf stop at the start itself.
Start FakeFileSystem::openStart() {
  Start start;
  start.path = native(currentDirectoryPath);
  if (start.path.empty() || start.path.back() != kPathSeparator) start.path.push_back(kPathSeparator);
  if (startWithoutPath) {
    start.path = native("./");
    start.relative = true;
  }
  // Links are followed here, including the last one, so a current directory reached through a link
  // starts at its target.
  const int node = resolve(currentDirectoryPath, '/', true);
  if (node < 0 || nodes_[static_cast<std::size_t>(node)].type != Type::Directory) {
    start.trouble = {Trouble::Kind::System, kNoSuchEntry};
    return start;
  }
  // The directories above, the file system's root first.
  std::vector<int> above;
  for (int at = node; at != 0;) {
    at = nodes_[static_cast<std::size_t>(at)].parent;
    above.push_back(at);
  }
  PlaceRef top;
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    top = std::make_shared<const Place>(Place::Top{}, std::move(top), std::string_view(),
                                        Identity{1, static_cast<std::uint64_t>(*it), true});
  }
  start.place = std::make_shared<const Place>(Place::Top{}, std::move(top), start.path,
                                              Identity{volumeOf(node), static_cast<std::uint64_t>(node), true},
                                              madeUp(node));
  return start;
}

EnumerationStart FakeFileSystem::beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) {
  ++enumerationsBegun;
  EnumerationStart start;
  // The path is recorded, and beforeListing run, before any check can fail, so `listed` holds
  // failed attempts too. A test can also change the tree just before the lookup.
  const std::string path = pathOf(*parent, name);
  if (beforeListing) beforeListing(path);
  listed.push_back(path);
  const int directory = resolvePlace(*parent, start.trouble);
  if (directory < 0) return start;
  const int listedNode = child(directory, name);
  // What was listed as a directory is not followed as a link.
  if (listedNode >= 0 && kind != EntryKind::LinkedDirectory &&
      nodes_[static_cast<std::size_t>(listedNode)].type == Type::Link) {
    start.trouble = {Trouble::Kind::NotTheDirectoryListed, 0};
    return start;
  }
  // A missing name and a dangling link both end in kNoSuchEntry.
  const int node = follow(listedNode);
  if (node < 0) {
    start.trouble = {Trouble::Kind::System, kNoSuchEntry};
    return start;
  }
  const Node& found = nodes_[static_cast<std::size_t>(node)];
  if (found.type != Type::Directory) {
    start.trouble = {Trouble::Kind::System, kNotADirectory};
    return start;
  }
  if (found.failEnumeration) {
    start.trouble = {Trouble::Kind::System, kAccessDenied};
    return start;
  }
  // noEntries is reported here, and nextEntry then returns nothing at all, not even "." or "..".
  start.outcome = found.noEntries ? Listing::NoEntries : Listing::Entries;
  // The node's number stays in a hidden identity: the fake finds its
  // places by it, while the walk may not tell one from another.
  start.identity = Identity{volumeOf(node), static_cast<std::uint64_t>(node), !found.identityHidden};
  start.synthesized = found.synthesized;
  start.madeUp = madeUp(node);
  // Each enumeration gets a new slot that is never reused, and its index is the id. Position -1
  // means no entry has been given yet.
  enumerations_.push_back(OpenEnumeration{node, -1, true});
  start.enumeration.id = static_cast<std::intptr_t>(enumerations_.size()) - 1;
  // maxOpenEnumerations keeps the peak number of enumerations open at once.
  maxOpenEnumerations = std::max(maxOpenEnumerations, ++openEnumerations);
  return start;
}

// Positions 0 and 1 are "." and "..". Position p from 2 on is child p-2, in the order the children
// were added.
std::string_view FakeFileSystem::nameAt(const OpenEnumeration& enumeration) {
  if (enumeration.position == 0) return ".";
  if (enumeration.position == 1) return "..";
  return nodes_[static_cast<std::size_t>(enumeration.node)]
      .children[static_cast<std::size_t>(enumeration.position - 2)]
      .first;
}

// Advances first and then reads, so the first call gives ".". With failAfter = n, the call that
// reaches position n ends the listing and marks it broken. For example, n = 3 lets ".", ".." and
// the first child through (positions 0, 1, 2); the fourth call returns false, and
// finishEnumeration reports the break.
bool FakeFileSystem::nextEntry(Enumeration enumeration, Entry& entry) {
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
  if (open.position >= count) return false;
  // Entries default to Directory with no online-only size (-1), which is what "." and ".." return.
  entry = Entry{nameAt(open), EntryKind::Directory, false, -1};
  if (open.position < 2) return true;
  const int entryNode = node.children[static_cast<std::size_t>(open.position - 2)].second;
  const Node& child = nodes_[static_cast<std::size_t>(entryNode)];
  entry.listedTwice = child.listedTwice;
  // A link reports LinkedDirectory only when its chain ends at a directory; dangling links and
  // links to files report File.
  if (child.type == Type::Link) {
    const int target = follow(entryNode);
    const bool directory = target >= 0 && nodes_[static_cast<std::size_t>(target)].type == Type::Directory;
    entry.kind = directory ? EntryKind::LinkedDirectory : EntryKind::File;
  } else if (child.type != Type::Directory || child.listedAsFile) {
    entry.kind = EntryKind::File;
    if (child.onlineOnly) entry.onlineOnlySize = child.size.value_or(static_cast<std::int64_t>(child.content.size()));
  }
  return true;
}

// Returns false when failAfter cut the listing short. The slot stays in the table, marked closed.
bool FakeFileSystem::finishEnumeration(Enumeration enumeration, const PlaceRef&) {
  OpenEnumeration& open = enumerations_.at(static_cast<std::size_t>(enumeration.id));
  EXPECT_TRUE(open.open) << "an enumeration was finished twice";
  open.open = false;
  --openEnumerations;
  return !open.broke;
}

// Looks at the entry itself without following a link. A link's size is its target's length, a
// directory's is kSizeDirectory and a special node's is 0. The identity always says volume 1,
// unlike beginEnumeration, which uses volumeOf. An empty name counts as missing, even though child
// would return the directory.
FileStatus FakeFileSystem::fileStatus(const PlaceRef& directory, std::string_view name) {
  FileStatus seen;
  const std::string path = pathOf(*directory, name);
  if (beforeSize) beforeSize(path);
  sizeLookups.push_back(path);
  const int in = resolvePlace(*directory, seen.trouble);
  if (in < 0) return seen;
  const int index = child(in, name);
  if (index < 0 || name.empty()) {
    seen.trouble = {Trouble::Kind::System, kNoSuchEntry};
    return seen;
  }
  const Node& node = nodes_[static_cast<std::size_t>(index)];
  seen.identity = Identity{1, static_cast<std::uint64_t>(index), true};
  seen.ownedByUser = true;
  switch (node.type) {
    case Type::Directory:
      seen.size = kSizeDirectory;
      break;
    case Type::Link:
      seen.size = static_cast<std::int64_t>(node.linkTarget.size());
      break;
    case Type::Special:
      seen.size = 0;
      break;
    case Type::File:
      seen.size = node.size.value_or(static_cast<std::int64_t>(node.content.size()));
      break;
  }
  return seen;
}

// Opens only a regular file whose identity still equals the one fileStatus gave. A different node
// now at that name fails as NotRegularFile.
FileOpening FakeFileSystem::openForReading(const PlaceRef& directory, std::string_view name, const FileStatus& seen,
                                           LeaseWait wait) {
  FileOpening opening;
  const std::string path = pathOf(*directory, name);
  if (beforeOpen) beforeOpen(path);
  opened.push_back(path);
  const int in = resolvePlace(*directory, opening.trouble);
  if (in < 0) return opening;
  const int index = child(in, name);
  if (index < 0) return {{}, {Trouble::Kind::System, kNoSuchEntry}};
  Node& node = nodes_[static_cast<std::size_t>(index)];
  // A held log is read through the log's own handle: it opens like any file.
  if (node.type != Type::File || !(Identity{1, static_cast<std::uint64_t>(index), true} == seen.identity)) {
    return {{}, {Trouble::Kind::NotRegularFile, 0}};
  }
  if (node.failOpen) return {{}, {Trouble::Kind::System, kAccessDenied}};
  // Without waiting, each open uses up one refusal. With waiting, refusals are cleared and the
  // open goes through unless the lease never lets go. For example, lease(p, 2, false) makes two
  // opens without waiting fail, and the third succeed.
  if (node.leaseRefusals > 0 || node.leaseNeverLetsGo) {
    if (wait == LeaseWait::No && node.leaseRefusals > 0) {
      --node.leaseRefusals;
      return {{}, {Trouble::Kind::HeldByLease, 0}};
    }
    if (node.leaseNeverLetsGo) return {{}, {Trouble::Kind::HeldByLease, 0}};
    node.leaseRefusals = 0;
  }
  // Handle numbers come from one counter shared with openLog. openFiles counts only the files
  // opened here.
  const FileHandle handle{nextHandle_++};
  openFiles_[handle.id] = index;
  maxOpenFiles = std::max(maxOpenFiles, ++openFiles);
  return {handle, {}};
}

// Each call copies from the start of the content, at most `size` bytes and at most readLimit when
// set. No read position is kept, so repeated calls return the same bytes.
std::size_t FakeFileSystem::readStart(FileHandle file, unsigned char* buffer, std::size_t size, std::int32_t& error,
                                      CacheUse) {
  const auto found = openFiles_.find(file.id);
  if (found == openFiles_.end()) {
    ADD_FAILURE() << "read from a file that is not open";
    return 0;
  }
  const Node& node = nodes_[static_cast<std::size_t>(found->second)];
  if (node.failRead) {
    error = kReadError;
    return kReadFailed;
  }
  std::size_t count = std::min(size, node.content.size());
  if (node.readLimit) count = std::min(count, *node.readLimit);
  std::memcpy(buffer, node.content.data(), count);
  return count;
}

// openFiles is lowered only for a handle that was open.
void FakeFileSystem::close(FileHandle file) {
  if (openFiles_.erase(file.id) == 0) {
    ADD_FAILURE() << "closed a file that is not open";
    return;
  }
  --openFiles;
}

// Names the fake's own codes; any other code reads as "error" followed by its number.
std::string FakeFileSystem::describe(std::int32_t code) {
  switch (code) {
    case kNoSuchEntry:
      return "No such file or directory";
    case kNotADirectory:
      return "Not a directory";
    case kAccessDenied:
      return "Permission denied";
    case kReadError:
      return "Input/output error";
    default:
      return "error " + std::to_string(code);
  }
}

// refuseLog, when set, is returned before anything else. A log name that does not exist is added
// as a new node under the directory, with Node's default fields.
LogOpening FakeFileSystem::openLog(const PlaceRef& start, std::string_view name) {
  if (refuseLog) return {FileHandle{}, refuseLog};
  Trouble trouble;
  // No start: `name` is a path of the fake's, "/" separated.
  int directory = -1;
  if (start == nullptr) {
    const std::size_t cut = name.rfind('/');
    // Without a start, a name with no slash lies in the root: its directory part is empty, which
    // resolves to node 0.
    directory = resolve(name.substr(0, cut == std::string_view::npos ? 0 : cut), '/', true);
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  } else {
    directory = resolvePlace(*start, trouble);
  }
  if (directory < 0) return {FileHandle{}, {LogTrouble::Reason::System, describe(kNoSuchEntry)}};
  int index = child(directory, name);
  if (index < 0) {
    Node node;
    node.parent = directory;
    nodes_.push_back(std::move(node));
    index = static_cast<int>(nodes_.size()) - 1;
    nodes_[static_cast<std::size_t>(directory)].children.emplace_back(std::string(name), index);
  }
  Node& node = nodes_[static_cast<std::size_t>(index)];
  if (node.type == Type::Link) return {FileHandle{}, {LogTrouble::Reason::SymbolicLink, {}}};
  if (node.type != Type::File) return {FileHandle{}, {LogTrouble::Reason::NotRegularFile, {}}};
  // A file that addHardLink gave more than one name is refused.
  if (node.names != 1) return {FileHandle{}, {LogTrouble::Reason::OtherHardLinks, {}}};
  if (node.held) return {FileHandle{}, {LogTrouble::Reason::HeldByAnotherRun, {}}};
  // `held` stays set until closeLog, so a second openLog of the same file reports
  // HeldByAnotherRun.
  node.held = true;
  const FileHandle handle{nextHandle_++};
  openFiles_[handle.id] = index;
  return {handle, {}};
}

// Every append is recorded, even one that appendFails refuses; only accepted records reach the
// file's content.
LogTrouble FakeFileSystem::appendLog(FileHandle log, std::string_view records) {
  appends.emplace_back(records);
  if (appendFails && appendFails(records)) return {LogTrouble::Reason::System, "No space left on device"};
  nodes_[static_cast<std::size_t>(openFiles_.at(log.id))].content += records;
  return {};
}

// Clears `held` and drops the handle. openFiles is left alone, since openLog never counted the
// log.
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
