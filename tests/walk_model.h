// The walk's rules as plain recursion, for comparing the real walk with:
// a directory's files in listing order, then each subdirectory's walk; "."
// and ".." skipped; no directory walked below itself or below any directory
// above the start; no directory entered more than four times.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "tests/fakes/forwarding_file_system.h"

namespace direvive::testing {

struct ModelWalk {
  std::vector<std::string> paths;
  long unlisted = 0;
};

class WalkModel {
 public:
  explicit WalkModel(FileSystem& files) : files_(files) {}

  ModelWalk run(std::string start) {
    if (start.empty() || start.back() != kPathSeparator) start.push_back(kPathSeparator);
    for (std::size_t i = 0; i + 1 < start.size(); ++i) {
      if (start[i] != kPathSeparator) continue;
      const DirectoryIdentity above = files_.directoryIdentity(start.substr(0, i + 1));
      if (above.known) chain_.insert(key(above));
    }
    walk(start);
    return std::move(result_);
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  static Key key(const DirectoryIdentity& identity) { return {identity.volume, identity.file}; }

  void walk(const std::string& directory) {
    const EnumerationStart start = files_.beginEnumeration(directory);
    if (start.listing == Listing::Failed) {
      ++result_.unlisted;
      return;
    }
    const bool known = start.identity.known;
    if (known && (chain_.count(key(start.identity)) != 0 || entries_[key(start.identity)] >= 4)) {
      files_.finishEnumeration(start.enumeration);
      return;
    }
    if (known) ++entries_[key(start.identity)];
    std::vector<std::string> subdirectories;
    while (files_.nextEntry(start.enumeration)) {
      const std::string name(files_.entryName(start.enumeration));
      if (files_.entryKind(start.enumeration) == EntryKind::File) {
        result_.paths.push_back(directory + name);
      } else if (name != "." && name != "..") {
        subdirectories.push_back(name);
      }
    }
    if (!files_.finishEnumeration(start.enumeration)) ++result_.unlisted;
    if (known) chain_.insert(key(start.identity));
    for (const std::string& name : subdirectories) walk(directory + name + kPathSeparator);
    if (known) chain_.erase(key(start.identity));
  }

  FileSystem& files_;
  std::set<Key> chain_;
  std::map<Key, int> entries_;
  ModelWalk result_;
};

// One file system shared by threads, one call at a time: every thread's
// file system in a parallel walk over the fake.
class SerializedFileSystem final : public ForwardingFileSystem {
  template <class Call>
  auto locked(Call&& call) {
    std::lock_guard lock(mutex_);
    return call();
  }
  std::mutex& mutex_;

 public:
  SerializedFileSystem(FileSystem& shared, std::mutex& mutex) : ForwardingFileSystem(shared), mutex_(mutex) {}
  static std::function<std::unique_ptr<FileSystem>()> factory(FileSystem& shared, std::mutex& mutex) {
    return [&shared, &mutex] { return std::make_unique<SerializedFileSystem>(shared, mutex); };
  }

  DirectoryIdentity directoryIdentity(std::string_view d) override { return locked([&] { return target().directoryIdentity(d); }); }
  EnumerationStart beginEnumeration(std::string_view d, const ListedDirectory& up) override {
    return locked([&] { return target().beginEnumeration(d, up); });
  }
  bool nextEntry(Enumeration e) override { return locked([&] { return target().nextEntry(e); }); }
  std::string_view entryName(Enumeration e) override { return locked([&] { return target().entryName(e); }); }
  EntryKind entryKind(Enumeration e) override { return locked([&] { return target().entryKind(e); }); }
  bool finishEnumeration(Enumeration e) override { return locked([&] { return target().finishEnumeration(e); }); }
  std::int64_t fileSize(std::string_view p, const ListedDirectory& in) override {
    return locked([&] { return target().fileSize(p, in); });
  }
  FileHandle openForReading(std::string_view p, const ListedDirectory& in) override {
    return locked([&] { return target().openForReading(p, in); });
  }
  std::size_t readStart(FileHandle f, unsigned char* b, std::size_t s) override {
    return locked([&] { return target().readStart(f, b, s); });
  }
  void close(FileHandle f) override { locked([&] { target().close(f); }); }
};

}  // namespace direvive::testing
