#include "app/scan_setup.h"

#include <algorithm>
#include <utility>

#include "detect/candidate.h"
#include "platform/system.h"

namespace direvive {
namespace {

// Cold, a listing waits for the disk, and four listers keep it busy (two
// took 1.5 to 1.8 times as long on 8 cores, 100,000 files). Warm, a
// directory is read in microseconds and the fetch is what the run waits
// for: the listers are given the processors of two, the rest go to the
// fetchers.
constexpr unsigned kListers = 4;
constexpr unsigned kListingProcessors = 2;
// What a cold disk may be given at once: the pool grows toward this only
// while the fetch rate keeps rising.
constexpr unsigned kMostFetchers = 32;
// More held directories than this only keep the kernel's memory busy.
constexpr std::size_t kMostDirectoriesHeld = 1024;
// Pinned at most by a run of one thread's file system: the start, held to
// the end, and what it pins listing and reading.
constexpr std::size_t kPinnedAlone = 1 + kPinnedWhileListing + kPinnedWhileReading;
// Below this many held directories the threads would spend their time
// reopening what others let go: the run stays on one thread.
constexpr std::size_t kFewestForHelpers = 16;

// The run's threads at most, the kernel's workers for its rings included:
// past this a cold disk gains little, and everything else on the machine
// loses.
constexpr std::size_t kMostThreads = 64;
// The kernel's workers each ring may start, of each kind.
constexpr unsigned kRingWorkers = 2;

// Candidates a ring keeps open at once, each from its open to its close:
// enough for a batch's reads to wait side by side, and for a warm batch's
// candidates (about a third of its 128 files) to be opened in one round.
constexpr std::size_t kRingOpen = 64;

struct Pools {
  unsigned listers;
  unsigned fetchers;
  unsigned mostFetchers;
};

// What a source needs besides the directories: a plain one its candidate
// and the handle that waits past a lease; a ring its own descriptor and
// the candidates it keeps open as well.
std::size_t perSource(bool rings) { return kDescriptorsPerFetcher + (rings ? 1 + kRingOpen : 0); }

std::size_t directoriesHeld(std::size_t descriptors, const Pools& pools, bool rings) {
  const std::size_t besides =
      kDescriptorsBesideDirectories + (rings ? 1 + kRingOpen : 0) + perSource(rings) * pools.mostFetchers;
  return descriptors > besides ? std::min(descriptors - besides, kMostDirectoriesHeld) : 0;
}

// What the run pins at most, each as its code says: the scan's own file
// system and its ring, each lister listing, each fetcher reading through
// its ring or its file system.
std::size_t pinnedBy(const Pools& pools, bool rings) {
  const std::size_t perFetcher = rings ? kPinnedByRing : kPinnedWhileReading;
  return kPinnedAlone + (rings ? kPinnedByRing : 0) + kPinnedWhileListing * pools.listers +
         perFetcher * pools.mostFetchers;
}

// What is pinned is at most half of what is held, so the rest keeps the
// walk's way down open.
bool fits(std::size_t descriptors, const Pools& pools, bool rings) {
  const std::size_t held = directoriesHeld(descriptors, pools, rings);
  return held >= kFewestForHelpers && held >= 2 * pinnedBy(pools, rings);
}

// Fewer threads until they fit: the growth first, then fetchers, then
// listers. None fitting: the run is a run of one thread.
Pools shrinkToFit(std::size_t descriptors, Pools pools, bool rings) {
  while (!fits(descriptors, pools, rings)) {
    if (pools.mostFetchers > pools.fetchers) {
      pools.mostFetchers = std::max(pools.fetchers, pools.mostFetchers / 2);
    } else if (pools.fetchers > 1) {
      pools.mostFetchers = pools.fetchers = pools.fetchers / 2;
    } else if (pools.listers > 1) {
      pools.listers /= 2;
    } else {
      return {0, 0, 0};
    }
  }
  return pools;
}

// The threads a run starts: listers, fetchers and the kernel's workers of
// every ring, the scan's own among them.
std::size_t threadsOf(const Pools& pools, bool rings, unsigned ringWorkers) {
  const std::size_t kernels = rings ? (std::size_t{pools.mostFetchers} + 1) * 2 * ringWorkers : 0;
  return std::size_t{pools.listers} + pools.mostFetchers + kernels;
}

struct Threads {
  Pools pools;
  bool rings;
  unsigned ringWorkers;
};

// Fewer threads until they are within `tasks`: the growth first, then the
// rings' workers, then fetchers and listers, then the rings themselves.
Threads withinTasks(std::size_t tasks, Threads threads) {
  Pools& pools = threads.pools;
  while (threadsOf(pools, threads.rings, threads.ringWorkers) > tasks) {
    if (pools.mostFetchers > pools.fetchers) {
      pools.mostFetchers = std::max(pools.fetchers, pools.mostFetchers / 2);
    } else if (threads.rings && threads.ringWorkers > 1) {
      --threads.ringWorkers;
    } else if (pools.fetchers > 1) {
      pools.mostFetchers = pools.fetchers = pools.fetchers / 2;
    } else if (pools.listers > 1) {
      pools.listers /= 2;
    } else if (threads.rings) {
      threads.rings = false;
    } else {
      pools = {0, 0, 0};
      break;
    }
  }
  return threads;
}

}  // namespace

ScanSetup makeScanSetup(Helpers helpers, unsigned fetchers, std::size_t descriptors, Rings rings,
                        std::uint64_t memory) {
  ScanSetup setup;
  if (descriptors == 0) descriptors = descriptorsLeft();
  // Measured on 8 cores, a million files: warm, more fetchers than cores
  // only wait on each other, so the pool starts at the cores it may use
  // and grows past them only while its fetches wait for the disk.
  const unsigned cores = usableProcessors();
  const Pools wanted{kListers, fetchers != 0 ? fetchers : std::clamp(cores, 4u, 8u),
                     fetchers != 0 ? fetchers : kMostFetchers};
  // Rings where the system has them and the descriptors allow one for the
  // scan's own thread at least; plain calls otherwise.
  bool withRings = rings == Rings::WhereTheSystemHasThem && ringsAvailable() &&
                   directoriesHeld(descriptors, {0, 0, 0}, true) >= pinnedBy({0, 0, 0}, true);
  // Half of the tasks left to the process at most, so a shell beside the
  // run can still start one.
  const std::size_t tasks = std::min(kMostThreads, tasksLeft() / 2);
  const Threads threads = withinTasks(
      tasks, {helpers == Helpers::None ? Pools{0, 0, 0} : shrinkToFit(descriptors, wanted, withRings), withRings,
              kRingWorkers});
  const Pools pools = threads.pools;
  withRings = threads.rings;
  // Every file system of the run from one store of held directories: a
  // candidate that is the run's own log is then read through the log's
  // handle by any of them, and all of them hold directories together.
  const std::size_t held = std::max(directoriesHeld(descriptors, pools, withRings), pinnedBy({0, 0, 0}, withRings));
  const RunServices services = servicesOfRun(held);
  // The system is asked again as the services are made: a ring it no
  // longer allows makes a run of plain calls, not a run without a source.
  withRings = withRings && services.makeSource;
  setup.files = services.makeFiles();
  setup.pageCache = std::make_shared<PageCacheRule>(memory != 0 ? memory : memoryAvailable());
  if (withRings) {
    setup.source = services.makeSource(
        {&isCandidate, kHeaderBlockSize, LeaseWait::Yes, setup.pageCache.get(), kRingOpen, threads.ringWorkers});
  }
  if (pools.listers + pools.fetchers == 0) return setup;
  setup.threads.walk.makeFiles = services.makeFiles;
  setup.threads.walk.listers = pools.listers;
  setup.threads.fetchers = pools.fetchers;
  // While the walk lists, the fetchers keep to the processors the walk's
  // thread and the listers' share leave free.
  setup.threads.fetchersWhileListing = cores > kListingProcessors + 1 ? cores - kListingProcessors - 1 : 1;
  if (withRings) {
    setup.threads.makeSource = [make = services.makeSource, cache = setup.pageCache.get(),
                                workers = threads.ringWorkers] {
      return make({&isCandidate, kHeaderBlockSize, LeaseWait::No, cache, kRingOpen, workers});
    };
  }
  PrefetchOptions& prefetch = setup.threads.prefetch;
  // The window's share of what is held: a quarter, so the walk and the
  // fetchers' own directories keep the rest.
  prefetch.directories = std::max<std::size_t>(held / 4, 1);
  setup.fetchClock = makeClock();
  prefetch.growth = {setup.fetchClock.get(), pools.mostFetchers};
  prefetch.keep = std::make_shared<std::pair<std::shared_ptr<PageCacheRule>, std::shared_ptr<Clock>>>(
      setup.pageCache, setup.fetchClock);
  return setup;
}

}  // namespace direvive
