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
//
// Every directory is reached through the place of the one it was listed
// in, by its name alone: the chain of places the walk holds is the way
// down, and the places a worker made are the ones the walk goes on from.
#include <algorithm>
#include <cassert>
#include <vector>

#include "table/file_table.h"
#include "table/listing_pool.h"

namespace direvive {
namespace {

// Listings ahead stop this deep below the start: a worker checks a
// listing against its whole chain before reading it. Deeper directories
// are listed by the walk itself, which knows its chain by heart.
constexpr std::uint32_t kDeepestAhead = 256;

// The entries of a listing that the walk enters, in order. A name listed
// twice is not looked at again. On a file system the kernel makes up no
// link is followed, the start's included: /proc's links lead into every
// process's tree, this run's own descriptors among them. Left out by rule,
// such a link is not counted.
bool walked(const DirectoryListing& listing, std::size_t index) {
  const DirectoryListing::Entry& entry = listing.entries[index];
  const std::string_view name = listing.name(index);
  if (listing.madeUp && entry.kind == EntryKind::LinkedDirectory) return false;
  return entry.kind != EntryKind::File && !entry.listedTwice && name != "." && name != "..";
}

bool excluded(const std::vector<std::string>& patterns, std::string_view name) {
  for (const std::string& pattern : patterns) {
    if (matchesName(pattern, name, kNamesCaseBlind)) return true;
  }
  return false;
}

// For each directory identity met: how often it was entered, through links
// and by its own path, and whether it is on the chain from the file
// system's root to the directory being walked. Open addressing in one
// array, so a directory costs a probe or two and no allocation of its own.
class Identities {
 public:
  struct Record {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint8_t throughLinks = 0;
    std::uint8_t linkFree = 0;
    bool onChain = false;
    bool used = false;
  };

  Record& at(const Identity& identity) {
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
  static Record& find(std::vector<Record>& slots, const Identity& identity) {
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
      if (record.used) find(larger, Identity{record.volume, record.file, true}) = record;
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
  FileTable::DirectoryIndex directory;
  FileTable::DirectoryIndex firstChild;
  FileTable::DirectoryIndex nextChild;
  FileTable::DirectoryIndex endChild;
  PlaceRef place;
  // Reached through a link somewhere on the way from the start.
  bool viaLink;
  // Links to directories of no known identity on the way from the start.
  std::uint8_t unknownLinks;
  std::size_t placeLength;  // of its place in the walk, see ListingPool
  // When requested, its subdirectories are queued in the pool under
  // consecutive keys, nextKey being nextChild's.
  ListingPool::Key nextKey;
  bool requested;
};

class Walk {
 public:
  Walk(FileSystem& files, FileTable& table, const WalkOptions& options)
      : files_(files), table_(table), options_(options), progress_(options.progress), added_(options.added) {
    unlisted_.named = options.placesNamed;
  }

  // The chain lives in a vector, not on the call stack, so no depth of
  // tree can overflow the stack; the order is exactly the recursive one.
  NotLookedAtList run(const Start& start) {
    const FileTable::DirectoryIndex root = table_.addRoot(start.path, start.place);
    if (start.place == nullptr) {
      unlisted_.add([&] { return start.path; }, start.trouble);
      return std::move(unlisted_);
    }
    markAncestorsAbove(*start.place);
    if (options_.rules.oneFileSystem && start.place->identity.known) {
      startVolume_ = start.place->identity.volume;
      oneVolume_ = true;
    }
    startPool();
    enter(root, start.place, {}, Way{}, false, 0);
    while (!chain_.empty()) {
      Level& parent = chain_.back();
      if (parent.nextChild == parent.endChild) {
        if (parent.place->identity.known) identities_.at(parent.place->identity).onChain = false;
        table_.walkLeft(parent.directory);
        chain_.pop_back();
        continue;
      }
      const FileTable::DirectoryIndex child = parent.nextChild++;
      const bool requested = parent.requested;
      const ListingPool::Key key = parent.nextKey++;
      if (pool_ != nullptr) {
        place_.resize(parent.placeLength);
        ListingPool::appendPlace(place_, child - parent.firstChild);
      }
      const PlaceRef parentPlace = parent.place;
      enter(child, parentPlace, table_.directoryName(child), Way{parent.viaLink, parent.unknownLinks}, requested, key);
    }
    return std::move(unlisted_);
  }

 private:
  // The pool's workers may outlive the walk: what they judge by is theirs.
  void startPool() {
    if (options_.listers == 0 || !options_.makeFiles) return;
    ListingPool::Walked walkedHere = walked;
    if (!options_.rules.excluded.empty()) {
      walkedHere = [patterns = options_.rules.excluded](const DirectoryListing& listing, std::size_t index) {
        return walked(listing, index) && !excluded(patterns, listing.name(index));
      };
    }
    ListingPool::LeftOut leftOut;
    if (oneVolume_) {
      leftOut = [volume = startVolume_](const Identity& identity) { return onOtherVolume(identity, volume); };
    }
    pool_ = std::make_unique<ListingPool>(options_.makeFiles, options_.listers, std::move(walkedHere), kDeepestAhead,
                                          64, std::size_t{1} << 20, std::move(leftOut));
    if (pool_->workers() == 0) pool_.reset();
  }

  // -x: a directory whose identity is unknown cannot be judged, and is
  // entered.
  static bool onOtherVolume(const Identity& identity, std::uint64_t startVolume) {
    return identity.known && identity.volume != startVolume;
  }

  // The directories above the start are ancestors too: a link to one of
  // them (a link to "/" in a Wine prefix) would walk the whole machine.
  void markAncestorsAbove(const Place& start) {
    for (const Place* above = start.parent.get(); above != nullptr; above = above->parent.get()) {
      if (above->identity.known) identities_.at(above->identity).onChain = true;
    }
  }

  // What becomes of a directory the walk reaches.
  enum class Verdict {
    Enter,
    // By rule, not for a failure: not counted.
    LeaveOut,
    // Reached without a link, its identity that of a directory walked
    // already elsewhere: counted as not listed.
    Repeat,
  };

  // Whether a directory of this identity is walked here: not when it is an
  // ancestor, nor when it was entered as often as the bound allows by this
  // way (through a link anywhere on the way, or by its own link-free path).
  // Unknown identities never match.
  Verdict admits(const Identity& identity, bool viaLink) {
    if (!identity.known) return Verdict::Enter;
    const Identities::Record& record = identities_.at(identity);
    if (record.onChain) return Verdict::LeaveOut;
    if (viaLink) return record.throughLinks < kMostEntriesThroughLinks ? Verdict::Enter : Verdict::LeaveOut;
    return record.linkFree == 0 ? Verdict::Enter : Verdict::Repeat;
  }

  // How the walk came to a directory.
  struct Way {
    bool viaLink = false;
    std::uint8_t unknownLinks = 0;
  };

  Verdict judge(const EnumerationStart& start, const Way& way, EntryKind kind, bool isRoot) {
    if (isRoot) return Verdict::Enter;
    if (start.synthesized) return Verdict::LeaveOut;
    if (const Verdict verdict = admits(start.identity, way.viaLink || kind == EntryKind::LinkedDirectory);
        verdict != Verdict::Enter) {
      // A file system the kernel makes up shows one object in several
      // places (a network namespace under each task); it stores no file a
      // repeat could hide.
      return verdict == Verdict::Repeat && start.madeUp ? Verdict::LeaveOut : verdict;
    }
    return start.identity.known || kind != EntryKind::LinkedDirectory || way.unknownLinks < kMostUnknownLinksDown
               ? Verdict::Enter
               : Verdict::LeaveOut;
  }
  bool enters(const EnumerationStart& start, const Way& way, EntryKind kind, bool isRoot) {
    if (judge(start, way, kind, isRoot) != Verdict::Enter) return false;
    return isRoot || !oneVolume_ || !onOtherVolume(start.identity, startVolume_);
  }

  // Lists one directory (or takes what a worker listed): its files go into
  // the table at once, its subdirectories are recorded and walked only
  // after the listing is finished, so the walk holds one open at a time.
  void enter(FileTable::DirectoryIndex directory, const PlaceRef& parent, std::string_view name, const Way& above,
             bool requested, ListingPool::Key key) {
    const bool isRoot = name.empty();
    const EntryKind kind = !isRoot && table_.throughLink(directory) ? EntryKind::LinkedDirectory : EntryKind::Directory;
    const bool viaLink = above.viaLink || kind == EntryKind::LinkedDirectory;
    std::unique_ptr<DirectoryListing> taken = requested ? pool_->take(key) : nullptr;
    // A worker that did not read the directory found it on its chain or on
    // a made-up file system, as the walk will; should the walk think
    // otherwise, it reads the directory itself.
    if (taken != nullptr && taken->outcome != Listing::Failed && !taken->read &&
        enters({taken->outcome, {}, taken->identity, taken->synthesized, taken->madeUp, {}}, above, kind, false)) {
      pool_->giveBack(std::move(taken));
    }
    if (taken == nullptr) {
      listDirectory(files_, parent, name, kind, own_,
                    [&](const EnumerationStart& start) { return enters(start, above, kind, isRoot); });
    }
    const DirectoryListing& listing = taken != nullptr ? *taken : own_;
    bool entered = false;
    const Verdict verdict =
        listing.outcome == Listing::Failed
            ? Verdict::LeaveOut
            : judge({listing.outcome, {}, listing.identity, listing.synthesized, listing.madeUp, {}}, above, kind,
                    isRoot);
    if (listing.outcome == Listing::Failed) {
      unlisted_.add([&] { return table_.directoryPath(directory); }, listing.trouble);
    } else if (verdict == Verdict::Repeat) {
      unlisted_.add([&] { return table_.directoryPath(directory); }, {Trouble::Kind::SameIdentityAsAnother, 0});
    } else if (listing.read && verdict == Verdict::Enter) {
      // Left out by rule, not for a failure, a directory is not counted.
      if (listing.identity.known) {
        Identities::Record& record = identities_.at(listing.identity);
        if (isRoot) {
        } else if (viaLink) {
          ++record.throughLinks;
        } else {
          ++record.linkFree;
        }
        record.onChain = true;
      }
      const bool unknownLink = kind == EntryKind::LinkedDirectory && !listing.identity.known;
      add(directory, listing, Way{viaLink, static_cast<std::uint8_t>(above.unknownLinks + (unknownLink ? 1 : 0))},
          taken != nullptr);
      entered = true;
    }
    if (taken != nullptr) {
      // What a worker queued below a directory the walk does not enter.
      if (!entered) pool_->drop(taken->firstChild, taken->children);
      pool_->giveBack(std::move(taken));
    }
  }

  void add(FileTable::DirectoryIndex directory, const DirectoryListing& listing, const Way& way, bool fromPool) {
    table_.setIdentity(directory, listing.identity);
    const FileTable::DirectoryIndex firstChild = table_.directoryCount();
    std::size_t online = 0;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const std::string_view name = listing.name(i);
      const DirectoryListing::Entry& entry = listing.entries[i];
      if (!options_.rules.excluded.empty() && excluded(options_.rules.excluded, name)) {
        // Left out as asked: not in the table, not named.
      } else if (entry.kind == EntryKind::File) {
        const FileMark mark = entry.listedTwice  ? FileMark::ListedTwice
                              : entry.onlineOnly ? FileMark::OnlineOnly
                                                 : FileMark::None;
        table_.addFile(directory, name, mark, entry.onlineOnly ? listing.onlineSizes[online] : -1);
      } else if (walked(listing, i)) {
        table_.addDirectory(directory, name, entry.kind);
      } else if (entry.listedTwice && name != "." && name != "..") {
        unlisted_.add(
            [&] {
              std::string path = table_.directoryPath(directory);
              if (path.back() != kPathSeparator) path.push_back(kPathSeparator);
              return path.append(name);
            },
            {Trouble::Kind::ListedTwice, 0});
      }
      if (entry.onlineOnly) ++online;
    }
    if (!listing.complete) {
      unlisted_.add([&] { return table_.directoryPath(directory); }, {Trouble::Kind::ListingBrokeOff, 0});
    }
    const FileTable::DirectoryIndex endChild = table_.directoryCount();
    Level level{directory,   firstChild,       firstChild,    endChild, listing.place,
                way.viaLink, way.unknownLinks, place_.size(), 0,        false};
    if (fromPool && listing.children > 0) {
      assert(listing.children == endChild - firstChild);
      level.nextKey = listing.firstChild;
      level.requested = true;
    } else {
      level.requested = requestBelow(firstChild, endChild, listing.place, level.nextKey);
    }
    table_.walkIn(directory, listing.place);
    chain_.push_back(std::move(level));
    if (progress_ && table_.size() >= nextProgress_) {
      progress_(table_.size());
      nextProgress_ = (table_.size() / kProgressEvery + 1) * kProgressEvery;
    }
    if (added_) added_();
  }

  // Hands the subdirectories just added to the pool, the first on top.
  bool requestBelow(FileTable::DirectoryIndex firstChild, FileTable::DirectoryIndex endChild, const PlaceRef& place,
                    ListingPool::Key& key) {
    if (pool_ == nullptr || firstChild == endChild || place->depth >= kDeepestAhead) return false;
    names_.clear();
    kinds_.clear();
    for (FileTable::DirectoryIndex child = firstChild; child < endChild; ++child) {
      names_.push_back(table_.directoryName(child));
      kinds_.push_back(table_.throughLink(child) ? EntryKind::LinkedDirectory : EntryKind::Directory);
    }
    return pool_->request(place, names_, kinds_, place_, key);
  }

  FileSystem& files_;
  FileTable& table_;
  const WalkOptions& options_;
  std::uint64_t startVolume_ = 0;
  bool oneVolume_ = false;  // -x, with the start's volume known
  const std::function<void(std::size_t)>& progress_;
  const std::function<void()>& added_;
  std::size_t nextProgress_ = kProgressEvery;
  std::unique_ptr<ListingPool> pool_;
  std::vector<std::string_view> names_;
  std::vector<EntryKind> kinds_;
  DirectoryListing own_;
  std::string place_;
  std::vector<Level> chain_;
  Identities identities_;
  NotLookedAtList unlisted_;
};

}  // namespace

NotLookedAtList buildFileTable(FileSystem& files, const Start& start, FileTable& table, const WalkOptions& options) {
  return Walk(files, table, options).run(start);
}

}  // namespace direvive
