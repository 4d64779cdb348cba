// A whole run over the current directory, as the program makes one, for the
// tests that compare runs: what a user who answers "n" sees and the log the
// run leaves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "tests/fakes/fake_platform.h"

namespace direvive::testing {

struct Scanned {
  std::string screen;
  std::string log;
  bool ring = false;  // the scan's own thread fetched through a ring
};

// The log of an earlier run goes first: each run's is its own.
inline Scanned scanHere(FileSystem& files, const ScanThreads* threads = nullptr, FetchSource* source = nullptr,
                        PageCacheRule* pageCache = nullptr) {
  std::filesystem::remove("Direvive.log");
  FakeConsole console;
  console.keys = {"n"};
  FakeClock clock;
  FakeControlEvents events;
  EXPECT_EQ(runScan(Platform{console, files, clock, events, threads, source, pageCache}), 0);
  std::ifstream in("Direvive.log", std::ios::binary);
  return {console.output, std::string(std::istreambuf_iterator<char>(in), {}), source != nullptr};
}

// A run set up as the program sets it up.
inline Scanned scanHere(const ScanSetup& setup) {
  return scanHere(*setup.files, setup.scanThreads(), setup.source.get(), setup.pageCache.get());
}

}  // namespace direvive::testing
