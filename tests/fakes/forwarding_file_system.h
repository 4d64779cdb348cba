// A file system that hands every call to another: a test overrides only the
// calls it changes.
#pragma once

#include <memory>

#include "platform/file_system.h"

namespace direvive::testing {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}
  // Owns what it forwards to.
  explicit ForwardingFileSystem(std::unique_ptr<FileSystem> target) : owned_(std::move(target)), target_(*owned_) {}

  std::string currentDirectory() override { return target_.currentDirectory(); }
  DirectoryIdentity directoryIdentity(std::string_view directory) override {
    return target_.directoryIdentity(directory);
  }
  using FileSystem::beginEnumeration;
  using FileSystem::fileSize;
  using FileSystem::openForReading;

  EnumerationStart beginEnumeration(std::string_view directory, const ListedDirectory& parent) override {
    return target_.beginEnumeration(directory, parent);
  }
  bool nextEntry(Enumeration enumeration) override { return target_.nextEntry(enumeration); }
  std::string_view entryName(Enumeration enumeration) override { return target_.entryName(enumeration); }
  EntryKind entryKind(Enumeration enumeration) override { return target_.entryKind(enumeration); }
  bool finishEnumeration(Enumeration enumeration) override { return target_.finishEnumeration(enumeration); }
  std::int64_t fileSize(std::string_view path, const ListedDirectory& in) override {
    return target_.fileSize(path, in);
  }
  FileHandle openForReading(std::string_view path, const ListedDirectory& in) override {
    return target_.openForReading(path, in);
  }
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size) override {
    return target_.readStart(file, buffer, size);
  }
  void close(FileHandle file) override { target_.close(file); }
  LogOpening openLog(std::string_view name) override { return target_.openLog(name); }
  LogTrouble appendLog(FileHandle log, std::string_view records) override { return target_.appendLog(log, records); }
  void closeLog(FileHandle log) override { target_.closeLog(log); }

 protected:
  FileSystem& target() { return target_; }

 private:
  std::unique_ptr<FileSystem> owned_;
  FileSystem& target_;
};

}  // namespace direvive::testing
