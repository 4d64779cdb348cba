// Picks the file systems of a run: the platform's own, one call at a time,
// or with threads listing and fetching ahead of the scan.
#pragma once

#include <memory>

#include "app/scan_driver.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace direvive {

struct ScanSetup {
  std::unique_ptr<FileSystem> files;
  std::unique_ptr<Clock> fetchClock;
  Parallelism parallel;
  // What Platform::parallel points at: nullptr for a serial run.
  const Parallelism* parallelism() const { return parallel.fetchers + parallel.listers > 0 ? &parallel : nullptr; }
};

enum class Parallel { On, Off };
// `fetchers` 0 picks the count for this machine.
ScanSetup makeScanSetup(Parallel parallel = Parallel::On, unsigned fetchers = 0);

}  // namespace direvive
