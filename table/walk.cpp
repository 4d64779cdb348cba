// The walk that fills the file table, and every rule of it.
//
// Design: the walk stays the serial, depth-first walk over an explicit
// stack, and one thread (the caller's) decides everything that goes into
// the table; a ListingPool only lists directories ahead into records, which
// the walk takes as it reaches them. Chosen over building per-directory
// records first and ordering them afterwards because the rules need what
// only the walk in order knows: whether a directory is on the chain above
// (links back up) and how often it was entered so far (the bound) depend on
// the path taken to it, so a record made out of order would be judged
// again anyway. Workers list ahead in the walk's own depth-first order: the
// subdirectories of a directory the walk lists itself are requested by the
// walk, those of a directory a worker listed are queued by the worker, and
// when the walk leaves a directory out, or fails to list it, everything
// queued or listed below it is dropped, so a fan-out of links is listed
// ahead no further than the few records held. A listing nobody started yet
// is listed by the walk itself, so thread timing decides how much is listed
// ahead, never what the table holds.
#include <algorithm>
#include <cassert>
#include <vector>

#include "table/file_table.h"
#include "table/listing_pool.h"

namespace direvive {
namespace {

// Listings ahead are for paths of ordinary length: a path is copied for a
// worker, and a very deep chain would otherwise copy its whole path for
// every level. Deeper directories are listed by the walk itself.
constexpr std::size_t kMaxPathAhead = 4096;

// The entries of a listing that the walk enters, in order.
bool walked(std::string_view name, EntryKind kind) {
  return kind == EntryKind::Directory && name != "." && name != "..";
}

// For each directory identity met: how often it was entered and whether it
// is on the chain from the file system's root to the directory being
// walked. Open addressing in one array, so a directory costs a probe or two
// and no allocation of its own.
class Identities {
 public:
  struct Record {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint8_t entries = 0;
    bool onChain = false;
    bool used = false;
  };

  Record& at(const DirectoryIdentity& identity) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    Record& record = find(slots_, identity);
    if (!record.used) {
      record.used = true;
      record.volume = identity.volume;
      record.file = identity.file;
      ++count_;
    }
    return record;
  }

 private:
  static Record& find(std::vector<Record>& slots, const DirectoryIdentity& identity) {
    const std::size_t mask = slots.size() - 1;
    std::size_t index = static_cast<std::size_t>((identity.file * 0x9e3779b97f4a7c15u ^ identity.volume) >> 7) & mask;
    while (slots[index].used && (slots[index].volume != identity.volume || slots[index].file != identity.file)) {
      index = (index + 1) & mask;
    }
    return slots[index];
  }

  void grow() {
    std::vector<Record> larger(std::max<std::size_t>(64, slots_.size() * 2));
    for (const Record& record : slots_) {
      if (record.used) find(larger, DirectoryIdentity{record.volume, record.file, true}) = record;
    }
    slots_.swap(larger);
  }

  std::vector<Record> slots_;
  std::size_t count_ = 0;
};

// One directory on the chain being walked. Its subdirectories were added
// to the table together while it was listed, so they are the consecutive
// indices [nextChild, endChild).
struct Level {
  FileTable::DirectoryIndex firstChild;
  FileTable::DirectoryIndex nextChild;
  FileTable::DirectoryIndex endChild;
  DirectoryIdentity identity;
  std::size_t pathLength;
  std::size_t placeLength;  // of its place in the walk, see ListingPool
  // When requested, its subdirectories are queued in the pool under
  // consecutive keys, nextKey being nextChild's.
  ListingPool::Key nextKey;
  bool requested;
};

class Walk {
 public:
  Walk(FileSystem& files, FileTable& table, const WalkOptions& options)
      : files_(files), table_(table), progress_(options.progress), added_(options.added) {
    if (options.listers > 0 && options.makeFiles) {
      pool_ = std::make_unique<ListingPool>(options.makeFiles, options.listers, walked, kMaxPathAhead);
    }
  }

  // The chain lives in a vector, not on the call stack, so no depth of
  // tree can overflow the stack; the order is exactly the recursive one.
  std::int64_t run(std::string_view directory) {
    path_.assign(directory);
    if (path_.empty() || path_.back() != kPathSeparator) path_.push_back(kPathSeparator);
    markAncestorsAbove();
    enter(table_.addRoot(path_), {}, false);
    while (!chain_.empty()) {
      Level& parent = chain_.back();
      if (parent.nextChild == parent.endChild) {
        if (parent.identity.known) identities_.at(parent.identity).onChain = false;
        chain_.pop_back();
        continue;
      }
      const FileTable::DirectoryIndex child = parent.nextChild++;
      const bool requested = parent.requested;
      const ListingPool::Key key = parent.nextKey++;
      const ListedDirectory listedParent{parent.pathLength, parent.identity};
      if (pool_ != nullptr) {
        place_.resize(parent.placeLength);
        ListingPool::appendPlace(place_, child - parent.firstChild);
      }
      path_.resize(parent.pathLength);
      path_.append(table_.directoryName(child));
      path_.push_back(kPathSeparator);
      enter(child, listedParent, requested, key);
    }
    return unlisted_;
  }

 private:
  // The directories above the start are ancestors too: a link to one of
  // them (a link to "/" in a Wine prefix) would walk the whole machine.
  void markAncestorsAbove() {
    for (std::size_t cut = path_.find(kPathSeparator); cut + 1 < path_.size();
         cut = path_.find(kPathSeparator, cut + 1)) {
      const DirectoryIdentity identity = files_.directoryIdentity(std::string_view(path_).substr(0, cut + 1));
      if (identity.known) identities_.at(identity).onChain = true;
    }
  }

  // Whether a directory of this identity is walked here: not when it is an
  // ancestor, nor when it was entered kMaxEntries times already. Unknown
  // identities never match.
  bool admits(const DirectoryIdentity& identity) {
    if (!identity.known) return true;
    const Identities::Record& record = identities_.at(identity);
    return !record.onChain && record.entries < kMaxEntries;
  }

  // Lists one directory (or takes what a worker listed): its files go into
  // the table at once, its subdirectories are recorded and walked only
  // after the listing is finished, so the walk holds one open at a time.
  void enter(FileTable::DirectoryIndex directory, const ListedDirectory& parent, bool requested,
             ListingPool::Key key = 0) {
    std::unique_ptr<DirectoryListing> taken = requested ? pool_->take(key) : nullptr;
    if (taken == nullptr) {
      listDirectory(files_, path_, parent, own_, [this](const DirectoryIdentity& id) { return admits(id); });
    }
    const DirectoryListing& listing = taken != nullptr ? *taken : own_;
    bool entered = false;
    if (listing.listing == Listing::Failed) {
      ++unlisted_;
    } else if (admits(listing.identity)) {
      // Left out by rule, not for a failure, a directory is not counted.
      if (listing.identity.known) {
        Identities::Record& record = identities_.at(listing.identity);
        ++record.entries;
        record.onChain = true;
      }
      add(directory, listing, taken != nullptr);
      entered = true;
    }
    if (taken != nullptr) {
      // What a worker queued below a directory the walk does not enter.
      if (!entered) pool_->drop(taken->firstChild, taken->children);
      pool_->giveBack(std::move(taken));
    }
  }

  void add(FileTable::DirectoryIndex directory, const DirectoryListing& listing, bool fromPool) {
    table_.setIdentity(directory, listing.identity);
    const FileTable::DirectoryIndex firstChild = table_.directoryCount();
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const std::string_view name = listing.name(i);
      if (listing.entries[i].kind == EntryKind::File) {
        table_.addFile(directory, name);
      } else if (walked(name, listing.entries[i].kind)) {
        table_.addDirectory(directory, name);
      }
    }
    if (!listing.complete) ++unlisted_;
    const FileTable::DirectoryIndex endChild = table_.directoryCount();
    Level level{firstChild, firstChild, endChild, listing.identity, path_.size(), place_.size(), 0, false};
    if (fromPool && listing.children > 0) {
      assert(listing.children == endChild - firstChild);
      level.nextKey = listing.firstChild;
      level.requested = true;
    } else {
      level.requested = requestBelow(firstChild, endChild, listing.identity, level.nextKey);
    }
    chain_.push_back(level);
    if (progress_ && table_.size() >= nextProgress_) {
      progress_(table_.size());
      nextProgress_ = (table_.size() / kProgressEvery + 1) * kProgressEvery;
    }
    if (added_) added_();
  }

  // Hands the subdirectories just added to the pool, the first on top.
  bool requestBelow(FileTable::DirectoryIndex firstChild, FileTable::DirectoryIndex endChild,
                    const DirectoryIdentity& identity, ListingPool::Key& key) {
    if (pool_ == nullptr || firstChild == endChild || path_.size() > kMaxPathAhead) return false;
    requests_.clear();
    for (FileTable::DirectoryIndex child = firstChild; child < endChild; ++child) {
      const std::string_view name = table_.directoryName(child);
      std::string& path = requests_.emplace_back();
      path.reserve(path_.size() + name.size() + 1);
      path.append(path_).append(name).push_back(kPathSeparator);
    }
    return pool_->request(requests_, ListedDirectory{path_.size(), identity}, place_, key);
  }

  FileSystem& files_;
  FileTable& table_;
  const std::function<void(std::size_t)>& progress_;
  const std::function<void()>& added_;
  std::size_t nextProgress_ = kProgressEvery;
  std::unique_ptr<ListingPool> pool_;
  std::vector<std::string> requests_;
  DirectoryListing own_;
  std::string path_;
  std::string place_;
  std::vector<Level> chain_;
  Identities identities_;
  std::int64_t unlisted_ = 0;
};

}  // namespace

std::int64_t buildFileTable(FileSystem& files, std::string_view directory, FileTable& table,
                            const WalkOptions& options) {
  return Walk(files, table, options).run(directory);
}

}  // namespace direvive
