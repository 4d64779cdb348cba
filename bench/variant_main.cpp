// direvive with its set-up chosen on the command line, for the benchmark
// only: a first word "plain" fetches through plain calls instead of
// io_uring; then "off" scans serially, a number N fetches ahead with N
// workers (0: the tool's own choice), a second number lists with that many
// threads, and a third fetches with that many while the listing goes on.
// The tool itself has no such switch.
#include <cstdlib>
#include <cstring>

#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  direvive::ControlEvents& controlEvents = *direvive::makeControlEvents().release();
  const auto console = direvive::makeConsole();
  const bool plain = argc > 1 && std::strcmp(argv[1], "plain") == 0;
  if (plain) {
    --argc;
    ++argv;
  }
  const bool serial = argc > 1 && std::strcmp(argv[1], "off") == 0;
  const unsigned workers = argc > 1 && !serial ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 0;
  direvive::ScanSetup setup =
      direvive::makeScanSetup(serial ? direvive::Helpers::None : direvive::Helpers::AsTheMachineAllows, workers, 0,
                              plain ? direvive::Rings::None : direvive::Rings::WhereTheSystemHasThem);
  if (argc > 2 && !serial) setup.threads.walk.listers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  if (argc > 3 && !serial) setup.threads.fetchersWhileListing = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const auto clock = direvive::makeClock();
  return direvive::runScan(setup.platform(*console, *clock, controlEvents));
}
