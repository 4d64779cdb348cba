// An in-memory file system. Directories yield ".", ".." and then their
// entries in the order the test added them, so order rules are tested on
// purpose; failures are set per path; every call is recorded.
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
  void addDirectory(std::string_view path);
  // `size` stands in for the content's length where a test needs a large
  // file; a read still delivers only the content.
  void addFile(std::string_view path, std::string content = {}, std::optional<std::int64_t> size = {});
  void addLink(std::string_view path, std::string_view target);
  // A FIFO, socket or device: listed as a file, size 0, never opened.
  void addSpecial(std::string_view path);
  void remove(std::string_view path);
  bool exists(std::string_view path);
  // The content of a file; the file must exist.
  std::string& content(std::string_view path);
  void setSize(std::string_view path, std::int64_t size);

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
  // Run before the size of a path is looked up, or a path is opened, with
  // the path as the logic gave it: a test can change the tree there.
  std::function<void(std::string_view path)> beforeSize;
  std::function<void(std::string_view path)> beforeOpen;

  // What was asked.
  std::vector<std::string> sizeLookups;
  std::vector<std::string> opened;
  std::vector<std::string> appends;
  int openFiles = 0;
  int maxOpenFiles = 0;
  int openEnumerations = 0;
  int maxOpenEnumerations = 0;
  int enumerationsBegun = 0;

  std::string currentDirectory() override;
  DirectoryIdentity directoryIdentity(std::string_view directory) override;
  using FileSystem::beginEnumeration;
  using FileSystem::fileSize;
  using FileSystem::openForReading;
  EnumerationStart beginEnumeration(std::string_view directory, const ListedDirectory& parent) override;
  bool nextEntry(Enumeration enumeration) override;
  std::string_view entryName(Enumeration enumeration) override;
  EntryKind entryKind(Enumeration enumeration) override;
  bool finishEnumeration(Enumeration enumeration) override;
  std::int64_t fileSize(std::string_view path, const ListedDirectory& in) override;
  FileHandle openForReading(std::string_view path, const ListedDirectory& in) override;
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override;
  void close(FileHandle file) override;
  LogOpening openLog(std::string_view name) override;
  LogTrouble appendLog(FileHandle log, std::string_view records) override;
  void closeLog(FileHandle log) override;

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
  };
  struct OpenEnumeration {
    int node = 0;
    int position = -1;
    bool open = false;
    bool broke = false;
  };

  int resolve(std::string_view path, char separator, bool followLast, int depth = 0);
  // The node `path` names, reached through `in` when that is still the
  // node listed; -1 otherwise.
  int resolveIn(std::string_view path, const ListedDirectory& in);
  int add(std::string_view slashPath, Type type);
  Node& existing(std::string_view slashPath);
  std::string_view nameAt(const OpenEnumeration& enumeration);

  std::vector<Node> nodes_;
  std::vector<OpenEnumeration> enumerations_;
  std::map<std::intptr_t, int> openFiles_;
  std::intptr_t nextHandle_ = 100;
};

}  // namespace direvive::testing
