// An in-memory file system. Directories yield ".", ".." and then their
// entries in the order the test added them, so order rules are tested on
// purpose; failures are set per path; every call is recorded. A place is
// found again as the real layers find it: from the start, one name at a
// time, each level checked against the identity recorded for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace direvive::testing {

// The tests write paths with "/"; the logic sees the platform's separator.
std::string native(std::string_view slashPath);

class FakeFileSystem final : public FileSystem {
 public:
  FakeFileSystem();

  // Building the tree; paths are absolute, with "/", and missing parent
  // directories are made on the way. The current directory starts as "/w".
  std::string currentDirectoryPath = "/w";
  // The start has no path from here (reached in another mount namespace).
  bool startWithoutPath = false;
  void addDirectory(std::string_view path);
  // `size` stands in for the content's length where a test needs a large
  // file; a read still delivers only the content.
  void addFile(std::string_view path, std::string content = {}, std::optional<std::int64_t> size = {});
  void addLink(std::string_view path, std::string_view target);
  // A second name for the file at `existing`.
  void addHardLink(std::string_view path, std::string_view existing);
  // A FIFO, socket or device: listed as a file, size 0, never opened.
  void addSpecial(std::string_view path);
  void remove(std::string_view path);
  // Moves what lies at `from` to `to` (which must not exist).
  void rename(std::string_view from, std::string_view to);
  bool exists(std::string_view path);
  // The content of a file; the file must exist.
  std::string& content(std::string_view path);
  void setSize(std::string_view path, std::int64_t size);

  // What the system may say of a name, per path.
  // A directory where a file system the kernel makes up is mounted: it and
  // everything below it lie on that file system.
  void markSynthesized(std::string_view path);
  // A directory whose identity the system cannot tell (a file index of 0).
  void hideIdentity(std::string_view path);
  // A directory that is the root of another file system (a mount): it and
  // what lies below it have another device in their identity.
  void mountHere(std::string_view path);
  // A directory whose entry in its parent's listing says "file".
  void listAsFile(std::string_view path);
  // An entry its listing gives as a second one of its name.
  void listTwice(std::string_view path);
  // A file kept online only: listed with its size, never to be opened.
  void keepOnlineOnly(std::string_view path);
  // A file under a lease: `refusals` opens that do not wait are refused;
  // an open that waits gets through unless the holder never lets go.
  void lease(std::string_view path, int refusals, bool neverLetsGo = false);

  // Failures, per path.
  void failEnumeration(std::string_view path);
  void listNoEntries(std::string_view path);
  void failEnumerationAfter(std::string_view path, int entries);
  void failOpen(std::string_view path);
  void limitRead(std::string_view path, std::size_t bytes);
  void failRead(std::string_view path);
  // When set, the log is refused with this trouble.
  LogTrouble refuseLog;
  // Decides per append whether it fails (nothing is written then); a
  // failed append reports "No space left on device".
  std::function<bool(std::string_view records)> appendFails;
  // Run before the size of a path is looked up, a path is opened, or a
  // directory's listing begins, with the path the place and name stand
  // for: a test can change the tree there.
  std::function<void(std::string_view path)> beforeSize;
  std::function<void(std::string_view path)> beforeOpen;
  std::function<void(std::string_view path)> beforeListing;

  // What was asked.
  std::vector<std::string> sizeLookups;
  std::vector<std::string> opened;
  std::vector<std::string> appends;
  std::vector<std::string> listed;
  int openFiles = 0;
  int maxOpenFiles = 0;
  int openEnumerations = 0;
  int maxOpenEnumerations = 0;
  int enumerationsBegun = 0;

  Start openStart() override;
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override;
  bool nextEntry(Enumeration enumeration, Entry& entry) override;
  bool finishEnumeration(Enumeration enumeration, const PlaceRef& heldAs) override;
  FileStatus fileStatus(const PlaceRef& directory, std::string_view name) override;
  FileOpening openForReading(const PlaceRef& directory, std::string_view name, const FileStatus& seen,
                             LeaseWait wait) override;
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size, std::int32_t& error,
                        CacheUse use) override;
  void close(FileHandle file) override;
  std::string describe(std::int32_t code) override;
  LogOpening openLog(const PlaceRef& start, std::string_view name) override;
  LogTrouble appendLog(FileHandle log, std::string_view records) override;
  void closeLog(FileHandle log) override;

  // The codes the fake's troubles carry.
  static constexpr std::int32_t kNoSuchEntry = 2;
  static constexpr std::int32_t kNotADirectory = 20;
  static constexpr std::int32_t kAccessDenied = 13;
  static constexpr std::int32_t kReadError = 5;

 private:
  enum class Type { File, Directory, Link, Special };
  struct Node {
    Type type = Type::File;
    int parent = 0;
    std::string content;
    std::optional<std::int64_t> size;
    std::string linkTarget;
    std::vector<std::pair<std::string, int>> children;
    bool failEnumeration = false;
    bool noEntries = false;
    int failAfter = -1;
    bool failOpen = false;
    std::optional<std::size_t> readLimit;
    bool failRead = false;
    bool held = false;
    int names = 1;
    bool synthesized = false;
    bool identityHidden = false;
    bool mounted = false;
    bool listedAsFile = false;
    bool listedTwice = false;
    bool onlineOnly = false;
    int leaseRefusals = 0;
    bool leaseNeverLetsGo = false;
  };
  struct OpenEnumeration {
    int node = 0;
    int position = -1;
    bool open = false;
    bool broke = false;
  };

  int resolve(std::string_view path, char separator, bool followLast, int depth = 0);
  // The directory a place stands for: from the start, by name, each level
  // checked; -1 with the trouble when it is not the one recorded.
  int resolvePlace(const Place& place, Trouble& trouble);
  int child(int directory, std::string_view name);
  // Whether the node lies on a file system the kernel makes up.
  bool madeUp(int node) const;
  int follow(int node);
  // The device of a node's identity: 1, or one of its own below a mount.
  std::uint64_t volumeOf(int node) const;
  std::string pathOf(const Place& place, std::string_view name) const;
  int add(std::string_view slashPath, Type type);
  Node& existing(std::string_view slashPath);
  std::string_view nameAt(const OpenEnumeration& enumeration);

  std::vector<Node> nodes_;
  std::vector<OpenEnumeration> enumerations_;
  std::map<std::intptr_t, int> openFiles_;
  std::intptr_t nextHandle_ = 100;
};

}  // namespace direvive::testing
