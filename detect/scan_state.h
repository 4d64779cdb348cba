// What one run shares between the driver, the probe and the log.
#pragma once

#include <cstdint>

#include "detect/finding_log.h"

namespace direvive {

struct ScanState {
  explicit ScanState(FileSystem& files) : findingLog(files) {}

  // Every find counts here, DLLs included; only the probe changes these.
  std::int64_t executablesFound = 0;
  std::int64_t dllsFound = 0;
  // Set when the answer to the mode prompt was "n": report lines then show
  // full paths instead of file names.
  bool showFullPaths = false;
  FindingLog findingLog;
};

}  // namespace direvive
