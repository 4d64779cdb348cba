// What every system's file system does the same way, written once over the
// run's held directories: the places it works in pinned, its listings kept
// in slots, a finished directory held or let go, the log opened in the
// start as the walk holds it, and the factories. Each system supplies its
// opens, its listing and its log. Only platform/'s file systems use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/file_system.h"
#include "held/held_directories.h"

namespace direvive {

// `Run` is what the file systems of one run share; its `held` are the run's
// held directories. `DirectoryListing` is one listing as the system reads
// it, reused from one directory to the next:
//   int start(HeldDirectories::Handle directory, Trouble& trouble);
//       takes the directory's handle and reads the first entries: -1 failed
//       (with the trouble), 0 no entries, 1 entries;
//   bool brokeOff() const;  // it ended on an error rather than at its end
//   HeldDirectories::Handle release();  // ends it, handing the handle back
template <class Run, class DirectoryListing>
class FileSystemBase : public FileSystem {
 public:
  // A listing still under way gives its directory back to the budget.
  ~FileSystemBase() override {
    for (Slot& slot : slots_) {
      if (slot.inUse) held_.discard(slot.listing.release());
    }
  }

  // The finished directory stays held when asked: the walk goes on below
  // it, so its subdirectories are opened from it by their name alone.
  bool finishEnumeration(Enumeration enumeration, const PlaceRef& heldAs) final {
    Slot& slot = slots_[index(enumeration)];
    if (!slot.inUse) return true;
    slot.inUse = false;
    const bool complete = !slot.listing.brokeOff();
    const HeldDirectories::Handle directory = slot.listing.release();
    if (heldAs != nullptr) {
      held_.adopt(heldAs, directory);
    } else {
      held_.discard(directory);
    }
    return complete;
  }

  // In the start directory as the walk holds it, so a rename of the
  // directory meanwhile changes nothing; pinned only while the log opens.
  LogOpening openLog(const PlaceRef& start, std::string_view name) final {
    if (start == nullptr) return openNamedLog(name);
    Trouble trouble;
    const HeldDirectories::Handle directory = held_.pin(start, trouble);
    if (directory == HeldDirectories::kNoHandle) return startNotHeld(trouble);
    LogOpening opening = openLogIn(directory, name);
    held_.unpin(*start);
    return opening;
  }

 protected:
  explicit FileSystemBase(std::shared_ptr<Run> run)
      : run_(std::move(run)), held_(run_->held), listingParent_(held_), reading_(held_) {}

  // The system's log: a path the user gave (from the directory the command
  // was run in), or `name` below the held start directory; and what the
  // log's opening says when the start could not be had.
  virtual LogOpening openNamedLog(std::string_view path) = 0;
  virtual LogOpening openLogIn(HeldDirectories::Handle directory, std::string_view name) = 0;
  virtual LogOpening startNotHeld(const Trouble& trouble) = 0;

  // Lists `directory`, whose handle was reserved and is now handed over, in
  // a free slot: the outcome and the enumeration go into `start`. A listing
  // that fails gives the handle back at once and is no listing (nullptr).
  DirectoryListing* listInSlot(HeldDirectories::Handle directory, EnumerationStart& start) {
    const std::size_t free = freeSlot();
    Slot& slot = slots_[free];
    const int got = slot.listing.start(directory, start.trouble);
    if (got < 0) {
      held_.discard(slot.listing.release());
      return nullptr;
    }
    slot.inUse = true;
    start.outcome = got == 0 ? Listing::NoEntries : Listing::Entries;
    start.enumeration.id = static_cast<std::intptr_t>(free);
    return &slot.listing;
  }

  DirectoryListing& listingOf(Enumeration enumeration) { return slots_[index(enumeration)].listing; }

  const std::shared_ptr<Run> run_;
  HeldDirectories& held_;
  // The parent of the directories this file system lists, and the
  // directory whose files it reads.
  PinnedPlace listingParent_;
  PinnedPlace reading_;

 private:
  struct Slot {
    DirectoryListing listing;
    bool inUse = false;
  };

  static std::size_t index(Enumeration enumeration) { return static_cast<std::size_t>(enumeration.id); }

  std::size_t freeSlot() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].inUse) return i;
    }
    slots_.emplace_back();
    return slots_.size() - 1;
  }

  // Never moved once made: a listing under way holds its buffer, its
  // stream and the name of the entry last given.
  std::deque<Slot> slots_;
};

// The file systems of one run, each for one thread, over what the run
// shares.
template <class Files, class Run>
std::function<std::unique_ptr<FileSystem>()> fileSystemsOver(std::shared_ptr<Run> run) {
  return [run = std::move(run)]() -> std::unique_ptr<FileSystem> { return std::make_unique<Files>(run); };
}

}  // namespace direvive
