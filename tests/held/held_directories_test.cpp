// The held directories over an opener that logs what it is asked: which
// directory goes when room is needed, how a place let go of is reached
// again, and what happens when the process runs out of descriptors.
#include "held/held_directories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace direvive {
namespace {

using Handle = HeldDirectories::Handle;
constexpr Handle kNoHandle = HeldDirectories::kNoHandle;
constexpr std::int32_t kNoDescriptorLeft = 24;

// Opens every step it is asked for, as a new handle named for the step,
// and logs "open NAME from PARENT" and "close NAME". With `descriptorsLeft`
// set, opens past it find the process out of descriptors ("refused NAME").
class RecordingOpener final : public HeldDirectories::Opener {
 public:
  std::vector<std::string> log;
  int descriptorsLeft = -1;
  int open = 0;
  int mostOpen = 0;
  // Runs once, inside the next open: another thread's doing meanwhile.
  std::function<void()> meanwhile;

  // A handle the test opened itself: a listing's, or the start's.
  Handle opened(const std::string& name) {
    names_[next_] = name;
    counted(1);
    return next_++;
  }

  Handle openStep(Handle parent, const Place& step, Trouble& trouble) override {
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    if (descriptorsLeft == 0) {
      log.push_back("refused " + step.name);
      trouble = {Trouble::Kind::System, kNoDescriptorLeft};
      return kNoHandle;
    }
    log.push_back("open " + step.name + " from " + names_.at(parent));
    return opened(step.name);
  }
  void close(Handle handle) override {
    log.push_back("close " + names_.at(handle));
    names_.erase(handle);
    counted(-1);
  }
  bool exhausted(const Trouble& trouble) override {
    return trouble.kind == Trouble::Kind::System && trouble.code == kNoDescriptorLeft;
  }

 private:
  void counted(int change) {
    open += change;
    if (descriptorsLeft >= 0) descriptorsLeft -= change;
    mostOpen = std::max(mostOpen, open);
  }
  Handle next_ = 100;
  std::map<Handle, std::string> names_;
};

// A run's start and what a walk lists below it, each place kept by the
// test as the walk and the readers keep theirs.
struct Walked {
  explicit Walked(std::size_t capacity) : held(opener, capacity) {
    start = std::make_shared<const Place>(Place::Top{}, nullptr, "start", Identity{1, 1, true});
    held.holdToTheEnd(start, opener.opened("start"));
  }
  PlaceRef below(const PlaceRef& parent, const std::string& name) {
    return std::make_shared<const Place>(parent, name, EntryKind::Directory, Identity{1, ++made, true});
  }
  // Listed and held as a listing's directory is.
  PlaceRef listed(const PlaceRef& parent, const std::string& name) {
    PlaceRef place = below(parent, name);
    held.reserve();
    held.adopt(place, opener.opened(name));
    return place;
  }
  // A chain `levels` deep below the start, named by level, every level
  // listed.
  std::vector<PlaceRef> chain(std::uint32_t levels) {
    std::vector<PlaceRef> places{start};
    for (std::uint32_t level = 1; level <= levels; ++level) places.push_back(listed(places.back(), std::to_string(level)));
    return places;
  }

  RecordingOpener opener;
  HeldDirectories held;
  PlaceRef start;
  std::uint64_t made = 1;
};

// Four places below the start fill a budget of five; a fifth comes. The
// anchor lies kAnchorEvery levels down, on a chain of its own.
TEST(HeldDirectories, OrphansGoFirstAnchorsLastPinnedNever) {
  struct Case {
    const char* what;
    std::vector<std::string> forgotten;  // the walk and the readers let go
    std::vector<std::string> pinned;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"the least recently used goes, not the anchor held longer", {}, {}, {"close a"}},
      {"the anchor goes when nothing else can", {}, {"a", "b", "c"}, {"close anchor"}},
      {"an orphan goes before older ones", {"b"}, {}, {"close b"}},
      {"an orphaned anchor goes before the rest", {"anchor"}, {}, {"close anchor"}},
      {"pinned places stay", {}, {"anchor", "a", "b"}, {"close c"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Walked run(5);
    std::vector<PlaceRef> way = run.chain(HeldDirectories::kAnchorEvery - 1);
    // Only the anchor of that chain stays listed.
    std::map<std::string, PlaceRef> places;
    places["anchor"] = run.listed(way.back(), "anchor");
    way.clear();
    for (const char* name : {"a", "b", "c"}) places[name] = run.listed(run.start, name);
    // Held now: the start, the anchor, a, b, c; the rest of the chain went.
    Trouble trouble;
    for (const std::string& name : test.pinned) {
      EXPECT_NE(run.held.pin(places.at(name), trouble), kNoHandle);
    }
    for (const std::string& name : test.forgotten) places.erase(name);
    run.opener.log.clear();
    places["d"] = run.listed(run.start, "d");
    EXPECT_EQ(run.opener.log, test.closed);
    for (const std::string& name : test.pinned) run.held.unpin(*places.at(name));
  }
}

TEST(HeldDirectories, APinOfAHeldPlaceAsksTheSystemNothing) {
  Walked run(8);
  const std::vector<PlaceRef> chain = run.chain(3);
  run.opener.log.clear();
  Trouble trouble;
  for (const PlaceRef& place : chain) {
    EXPECT_NE(run.held.pin(place, trouble), kNoHandle);
    run.held.unpin(*place);
  }
  EXPECT_TRUE(run.opener.log.empty());
  EXPECT_EQ(run.held.levelsOpened(), 0u);
}

// A chain 200 deep, listed level by level within a small budget: what is
// let go of is reached again from the nearest level held, one step per
// level, each from its parent. With room for the anchors, that is never
// more than kAnchorEvery steps; without it, every level from the start,
// never holding more than the budget.
TEST(HeldDirectories, ADeepPlaceIsReopenedOneLevelAtATimeWithinTheBudget) {
  struct Case {
    std::size_t capacity;
    std::uint32_t from;  // the level held nearest above
  };
  constexpr std::uint32_t kLevels = 200;
  constexpr std::uint32_t kAsked = 140;
  for (const Case test : {Case{8, 2 * HeldDirectories::kAnchorEvery}, Case{3, 0}}) {
    SCOPED_TRACE(test.capacity);
    Walked run(test.capacity);
    const std::vector<PlaceRef> chain = run.chain(kLevels);
    run.opener.log.clear();
    run.opener.mostOpen = run.opener.open;
    Trouble trouble;
    EXPECT_NE(run.held.pin(chain[kAsked], trouble), kNoHandle);
    std::vector<std::string> opens;
    for (const std::string& line : run.opener.log) {
      if (line.rfind("open ", 0) == 0) opens.push_back(line);
    }
    std::vector<std::string> expected;
    for (std::uint32_t level = test.from + 1; level <= kAsked; ++level) {
      expected.push_back("open " + std::to_string(level) + " from " + (level == 1 ? "start" : std::to_string(level - 1)));
    }
    EXPECT_EQ(opens, expected);
    EXPECT_EQ(run.held.levelsOpened(), kAsked - test.from);
    EXPECT_LE(run.opener.mostOpen, static_cast<int>(test.capacity));
    if (test.from != 0) {
      EXPECT_LE(opens.size(), HeldDirectories::kAnchorEvery);
    }
    run.held.unpin(*chain[kAsked]);
  }
}

// Another thread reaches the same place while this one opens it: the
// descriptor kept first stays, the other is closed, and both pins have it.
TEST(HeldDirectories, AStepAnotherThreadOpenedMeanwhileIsClosed) {
  Walked run(8);
  const PlaceRef place = run.below(run.start, "x");
  Trouble trouble;
  Handle theirs = kNoHandle;
  run.opener.meanwhile = [&] { theirs = run.held.pin(place, trouble); };
  const Handle ours = run.held.pin(place, trouble);
  EXPECT_EQ(run.opener.log, (std::vector<std::string>{"open x from start", "open x from start", "close x"}));
  EXPECT_NE(theirs, kNoHandle);
  EXPECT_EQ(ours, theirs);
  run.held.unpin(*place);
  run.held.unpin(*place);
  EXPECT_EQ(run.opener.open, 2);
}

// An open that finds the process out of descriptors lets a held directory
// go and opens again; with every one pinned, there is none to let go.
TEST(HeldDirectories, OutOfDescriptorsOneIsLetGoAndTheOpenTriedAgain) {
  for (const bool allPinned : {false, true}) {
    SCOPED_TRACE(allPinned ? "all pinned" : "one unpinned");
    Walked run(8);
    const PlaceRef a = run.listed(run.start, "a");
    const PlaceRef b = run.listed(run.start, "b");
    const PlaceRef c = run.below(run.start, "c");
    Trouble trouble;
    if (allPinned) run.held.pin(a, trouble);
    run.held.pin(b, trouble);
    run.opener.log.clear();
    run.opener.descriptorsLeft = 0;
    const Handle handle = run.held.pin(c, trouble);
    if (allPinned) {
      EXPECT_EQ(handle, kNoHandle);
      EXPECT_TRUE(run.opener.exhausted(trouble));
      EXPECT_EQ(run.opener.log, (std::vector<std::string>{"refused c"}));
    } else {
      EXPECT_NE(handle, kNoHandle);
      EXPECT_EQ(run.opener.log, (std::vector<std::string>{"refused c", "close a", "open c from start"}));
    }
    run.opener.descriptorsLeft = -1;
  }
}

// Threads pinning and listing places of one tree within a budget too
// small for it: every handle a pin gives is open while pinned, none is
// closed twice, and nothing is left open but what is held.
TEST(HeldDirectories, ThreadsShareOneBudgetWithoutLosingOrDoubleClosingAHandle) {
  class CheckingOpener final : public HeldDirectories::Opener {
   public:
    Handle openStep(Handle, const Place&, Trouble&) override {
      std::lock_guard lock(mutex);
      open.insert(next);
      return next++;
    }
    void close(Handle handle) override {
      std::lock_guard lock(mutex);
      EXPECT_EQ(open.erase(handle), 1u) << "closed twice: " << handle;
    }
    bool exhausted(const Trouble&) override { return false; }
    bool isOpen(Handle handle) {
      std::lock_guard lock(mutex);
      return open.count(handle) == 1;
    }
    std::mutex mutex;
    std::set<Handle> open;
    Handle next = 100;
  };
  CheckingOpener opener;
  {
    HeldDirectories held(opener, 6);
    const PlaceRef start = std::make_shared<const Place>(Place::Top{}, nullptr, "start", Identity{1, 1, true});
    Trouble none;
    held.holdToTheEnd(start, opener.openStep(0, *start, none));
    std::vector<PlaceRef> places;
    for (std::uint64_t i = 0; i < 30; ++i) {
      const PlaceRef& parent = i < 5 ? start : places[i / 5 - 1];
      places.push_back(std::make_shared<const Place>(parent, std::to_string(i), EntryKind::Directory,
                                                     Identity{1, i + 2, true}));
    }
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        PinnedPlace pinned(held);
        Trouble trouble;
        for (std::size_t step = 0; step < 2000; ++step) {
          const PlaceRef& place = places[(step * 7 + t * 11) % places.size()];
          if (step % 5 == 0) {
            held.reserve();
            held.adopt(place, opener.openStep(0, *place, trouble));
          }
          const Handle handle = pinned.reach(place, trouble);
          ASSERT_NE(handle, kNoHandle);
          ASSERT_TRUE(opener.isOpen(handle));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(opener.open.size(), 6u);
  }
  EXPECT_TRUE(opener.open.empty());
}

}  // namespace
}  // namespace direvive
