// Builds the real platform and runs the scan. Arguments are ignored.
#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "platform/system.h"

int main() {
  // Control events first: on POSIX they must be in place before any thread.
  // Never destroyed, since an event may arrive until the very end.
  direvive::ControlEvents& controlEvents = *direvive::makeControlEvents().release();
  const auto console = direvive::makeConsole();
  const direvive::ScanSetup setup = direvive::makeScanSetup();
  const auto clock = direvive::makeClock();
  return direvive::runScan({*console, *setup.files, *clock, controlEvents, setup.parallelism()});
}
