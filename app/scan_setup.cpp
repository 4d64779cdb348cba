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

}  // namespace

ScanSetup makeScanSetup(Parallel parallel, unsigned fetchers) {
  ScanSetup setup;
  // Every file system of the run from one factory: a candidate that is the
  // run's own log is then read through the log's handle by any of them.
  auto makeFiles = serialFileSystems();
  setup.files = makeFiles();
  if (parallel == Parallel::Off) return setup;
  // Measured on 8 cores, a million files: warm, more fetchers than cores
  // only wait on each other, so the pool starts at the cores it may use
  // and grows past them only while its fetches wait for the disk.
  const unsigned cores = usableProcessors();
  setup.parallel.fetchers = fetchers != 0 ? fetchers : std::clamp(cores, 4u, 8u);
  setup.parallel.listers = kListers;
  // While the walk lists, its listers are what everything waits for: the
  // fetchers keep to the processors the listers and the walk leave free.
  setup.parallel.fetchersWhileListing = cores > kListers + 1 ? cores - kListers - 1 : 1;
  setup.fetchClock = makeClock();
  setup.parallel.fetchClock = setup.fetchClock.get();
  setup.parallel.mostFetchers = fetchers != 0 ? fetchers : kMostFetchers;
  setup.parallel.makeFiles = std::move(makeFiles);
  return setup;
}

}  // namespace direvive
