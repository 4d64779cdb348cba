// A file system that hands every call to another: a test overrides only the
// calls it changes.
#pragma once

#include <memory>

#include "platform/file_system.h"

namespace direvive::testing {

// Hands each FileSystem call unchanged to one target, so a test subclass overrides only the calls
// it changes and reaches the rest of the wrapped file system through target(). The target is
// either borrowed by reference or held in owned_, and target_ is the single reference every
// forwarded call goes through.
class ForwardingFileSystem : public FileSystem {
 public:
  // Borrows the target: it must outlive this object, and owned_ stays empty.
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}
  // Owns what it forwards to.
  explicit ForwardingFileSystem(std::unique_ptr<FileSystem> target) : owned_(std::move(target)), target_(*owned_) {}

  Start openStart() override { return target_.openStart(); }
  EnumerationStart beginEnumeration(const PlaceRef& parent, std::string_view name, EntryKind kind) override {
    return target_.beginEnumeration(parent, name, kind);
  }
  bool nextEntry(Enumeration enumeration, Entry& entry) override { return target_.nextEntry(enumeration, entry); }
  bool finishEnumeration(Enumeration enumeration, const PlaceRef& heldAs) override {
    return target_.finishEnumeration(enumeration, heldAs);
  }
  FileStatus fileStatus(const PlaceRef& directory, std::string_view name) override {
    return target_.fileStatus(directory, name);
  }
  FileOpening openForReading(const PlaceRef& directory, std::string_view name, const FileStatus& seen,
                             LeaseWait wait) override {
    return target_.openForReading(directory, name, seen, wait);
  }
  std::size_t readStart(FileHandle file, unsigned char* buffer, std::size_t size, std::int32_t& error,
                        CacheUse use) override {
    return target_.readStart(file, buffer, size, error, use);
  }
  void close(FileHandle file) override { target_.close(file); }
  std::string describe(std::int32_t code) override { return target_.describe(code); }
  LogOpening openLog(const PlaceRef& start, std::string_view name) override { return target_.openLog(start, name); }
  LogTrouble appendLog(FileHandle log, std::string_view records) override { return target_.appendLog(log, records); }
  void closeLog(FileHandle log) override { target_.closeLog(log); }

 protected:
  // Lets an override call the wrapped file system itself, for example to forward and then alter
  // the result.
  FileSystem& target() { return target_; }

 private:
  // Declared before target_ so it is initialized first; the owning constructor binds target_ to
  // *owned_, which needs owned_ already set.
  std::unique_ptr<FileSystem> owned_;
  FileSystem& target_;
};

}  // namespace direvive::testing
