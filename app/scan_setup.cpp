#include "app/scan_setup.h"

#include <algorithm>

#include "platform/system.h"

namespace direvive {
namespace {

// A warm directory is read in microseconds: more threads listing than this
// only queue up on the pool's lock.
constexpr unsigned kListers = 4;
// What a cold disk may be given at once: the pool grows toward this only
// while the fetch rate keeps rising.
constexpr unsigned kMostFetchers = 32;
// More held directories than this only keep the kernel's memory busy.
constexpr std::size_t kMostDirectoriesHeld = 1024;
// Pinned at most by a run of one thread: the start, the parent of the
// directory listed, the listing, and the directory whose files are read.
constexpr std::size_t kPinnedAlone = 4;
// Below this many held directories the threads would spend their time
// reopening what others let go: the run stays on one thread.
constexpr std::size_t kFewestForHelpers = 16;

struct Pools {
  unsigned listers;
  unsigned fetchers;
  unsigned mostFetchers;
};

std::size_t directoriesHeld(std::size_t descriptors, const Pools& pools) {
  const std::size_t besides = kDescriptorsBesideDirectories + kDescriptorsPerFetcher * pools.mostFetchers;
  return descriptors > besides ? std::min(descriptors - besides, kMostDirectoriesHeld) : 0;
}

// A lister pins the directory it lists and its parent, a fetcher the
// directory it reads in; what they pin is at most half of what is held, so
// the rest keeps the walk's way down open.
bool fits(std::size_t descriptors, const Pools& pools) {
  const std::size_t held = directoriesHeld(descriptors, pools);
  const std::size_t pinned = kPinnedAlone + 2 * std::size_t{pools.listers} + pools.mostFetchers;
  return held >= kFewestForHelpers && held >= 2 * pinned;
}

// Fewer threads until they fit: the growth first, then fetchers, then
// listers. None fitting: the run is a run of one thread.
Pools shrinkToFit(std::size_t descriptors, Pools pools) {
  while (!fits(descriptors, pools)) {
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

}  // namespace

ScanSetup makeScanSetup(Helpers helpers, unsigned fetchers, std::size_t descriptors) {
  ScanSetup setup;
  if (descriptors == 0) descriptors = descriptorsLeft();
  // Measured on 8 cores, a million files: warm, more fetchers than cores
  // only wait on each other, so the pool starts at the cores it may use
  // and grows past them only while its fetches wait for the disk.
  const unsigned cores = usableProcessors();
  Pools pools{kListers, fetchers != 0 ? fetchers : std::clamp(cores, 4u, 8u),
              fetchers != 0 ? fetchers : kMostFetchers};
  pools = helpers == Helpers::None ? Pools{0, 0, 0} : shrinkToFit(descriptors, pools);
  // Every file system of the run from one factory: a candidate that is the
  // run's own log is then read through the log's handle by any of them,
  // and all of them hold directories in the one store.
  const std::size_t held = std::max(directoriesHeld(descriptors, pools), kPinnedAlone);
  auto makeFiles = fileSystemsOfRun(held);
  setup.files = makeFiles();
  if (pools.listers + pools.fetchers == 0) return setup;
  setup.threads.fetchers = pools.fetchers;
  setup.threads.listers = pools.listers;
  // While the walk lists, its listers are what everything waits for: the
  // fetchers keep to the processors the listers and the walk leave free.
  setup.threads.fetchersWhileListing = cores > kListers + 1 ? cores - kListers - 1 : 1;
  // The window's share of what is held: a quarter, so the walk and the
  // fetchers' own directories keep the rest.
  setup.threads.windowDirectories = std::max<std::size_t>(held / 4, 1);
  setup.fetchClock = makeClock();
  setup.threads.fetchClock = setup.fetchClock.get();
  setup.threads.mostFetchers = pools.mostFetchers;
  setup.threads.makeFiles = std::move(makeFiles);
  return setup;
}

}  // namespace direvive
