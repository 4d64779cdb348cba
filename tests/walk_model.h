// The walk's rules as plain recursion, for comparing the real walk with:
// a directory's files in listing order, then each subdirectory's walk; "."
// and ".." skipped; no directory walked below itself or below any directory
// above the start, nor on a made-up file system below the start; through
// links a directory is entered at most four times, and once by its own
// link-free path (a second link-free path counts as not listed, but on a
// made-up file system); on a made-up file system no link is followed.
#pragma once

#include <condition_variable>
#include <functional>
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

  ModelWalk run() {
    const Start start = files_.openStart();
    if (start.place == nullptr) {
      ++result_.unlisted;
      return std::move(result_);
    }
    for (const Place* above = start.place->parent.get(); above != nullptr; above = above->parent.get()) {
      if (above->identity.known) chain_.insert(key(above->identity));
    }
    walk(start.place, "", EntryKind::Directory, start.path, false);
    return std::move(result_);
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  static Key key(const Identity& identity) { return {identity.volume, identity.file}; }

  void walk(const PlaceRef& parent, const std::string& name, EntryKind kind, const std::string& directory,
            bool viaLink) {
    const bool root = name.empty();
    const EnumerationStart start = files_.beginEnumeration(parent, name, kind);
    if (start.outcome == Listing::Failed) {
      ++result_.unlisted;
      return;
    }
    const bool known = start.identity.known;
    auto& [throughLinks, linkFree] = entries_[key(start.identity)];
    if (!root && (start.synthesized ||
                  (known && (chain_.count(key(start.identity)) != 0 ||
                             (viaLink ? throughLinks >= 4 : linkFree >= 1))))) {
      // A second link-free path to one identity is a failure, not a rule,
      // except on a made-up file system.
      if (!start.synthesized && !start.madeUp && known && chain_.count(key(start.identity)) == 0 && !viaLink) {
        ++result_.unlisted;
      }
      files_.finishEnumeration(start.enumeration, nullptr);
      return;
    }
    if (known && !root) ++(viaLink ? throughLinks : linkFree);
    std::vector<std::pair<std::string, bool>> subdirectories;
    Entry entry;
    while (files_.nextEntry(start.enumeration, entry)) {
      const std::string entryName(entry.name);
      if (entry.kind == EntryKind::File) {
        result_.paths.push_back(directory + entryName);
      } else if (entryName != "." && entryName != "..") {
        if (entry.listedTwice) {
          ++result_.unlisted;
        } else if (start.madeUp && entry.kind == EntryKind::LinkedDirectory) {
          // On a made-up file system no link is followed.
        } else {
          subdirectories.emplace_back(entryName, entry.kind == EntryKind::LinkedDirectory);
        }
      }
    }
    PlaceRef place = parent;
    if (!root) {
      place = std::make_shared<const Place>(parent, name, kind, start.identity);
    }
    if (!files_.finishEnumeration(start.enumeration, place)) ++result_.unlisted;
    if (known) chain_.insert(key(start.identity));
    for (const auto& [subdirectory, linked] : subdirectories) {
      walk(place, subdirectory, linked ? EntryKind::LinkedDirectory : EntryKind::Directory,
           directory + subdirectory + kPathSeparator, viaLink || linked);
    }
    if (known) chain_.erase(key(start.identity));
  }

  FileSystem& files_;
  std::set<Key> chain_;
  std::map<Key, std::pair<int, int>> entries_;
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

  Start openStart() override { return locked([&] { return target().openStart(); }); }
  EnumerationStart beginEnumeration(const PlaceRef& p, std::string_view n, EntryKind k) override {
    return locked([&] { return target().beginEnumeration(p, n, k); });
  }
  bool nextEntry(Enumeration e, Entry& entry) override { return locked([&] { return target().nextEntry(e, entry); }); }
  bool finishEnumeration(Enumeration e, const PlaceRef& as) override {
    return locked([&] { return target().finishEnumeration(e, as); });
  }
  FileStatus fileStatus(const PlaceRef& d, std::string_view n) override {
    return locked([&] { return target().fileStatus(d, n); });
  }
  FileOpening openForReading(const PlaceRef& d, std::string_view n, const FileStatus& s, LeaseWait w) override {
    return locked([&] { return target().openForReading(d, n, s, w); });
  }
  std::size_t readStart(FileHandle f, unsigned char* b, std::size_t s, std::int32_t& e, CacheUse u) override {
    return locked([&] { return target().readStart(f, b, s, e, u); });
  }
  void close(FileHandle f) override { locked([&] { target().close(f); }); }
  std::string describe(std::int32_t c) override { return locked([&] { return target().describe(c); }); }
};

// A fake shared by the scan's thread and helper threads. Helpers still
// busy when their pool ends carry on by themselves, so the fake (and this)
// must outlive them: the end waits until every helper's file system is
// gone, which is when its thread ends.
class SharedFake {
 public:
  explicit SharedFake(FileSystem& fake) : fake_(fake), scanFiles_(fake, mutex_) {}
  ~SharedFake() { waitForHelpers(); }
  void waitForHelpers() {
    std::unique_lock lock(helpers_->mutex);
    helpers_->gone.wait(lock, [&] { return helpers_->alive == 0; });
  }
  SharedFake(const SharedFake&) = delete;
  SharedFake& operator=(const SharedFake&) = delete;

  // For the scan's own thread.
  FileSystem& files() { return scanFiles_; }
  // For helpers, each file system wrapped by `wrap` when given.
  std::function<std::unique_ptr<FileSystem>()> factory(
      std::function<std::unique_ptr<FileSystem>(std::unique_ptr<FileSystem>)> wrap = {}) {
    return [this, wrap] {
      std::unique_ptr<FileSystem> files = std::make_unique<Counted>(fake_, mutex_, helpers_);
      return wrap ? wrap(std::move(files)) : std::move(files);
    };
  }

 private:
  struct Helpers {
    std::mutex mutex;
    std::condition_variable gone;
    int alive = 0;
  };
  class Counted final : public ForwardingFileSystem {
   public:
    Counted(FileSystem& fake, std::mutex& mutex, std::shared_ptr<Helpers> helpers)
        : ForwardingFileSystem(std::make_unique<SerializedFileSystem>(fake, mutex)), helpers_(std::move(helpers)) {
      std::lock_guard lock(helpers_->mutex);
      ++helpers_->alive;
    }
    ~Counted() override {
      std::lock_guard lock(helpers_->mutex);
      --helpers_->alive;
      helpers_->gone.notify_all();
    }

   private:
    const std::shared_ptr<Helpers> helpers_;
  };

  FileSystem& fake_;
  std::mutex mutex_;
  SerializedFileSystem scanFiles_;
  const std::shared_ptr<Helpers> helpers_ = std::make_shared<Helpers>();
};

}  // namespace direvive::testing
