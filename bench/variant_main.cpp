// direvive with its file system chosen on the command line, for the
// benchmark only: "off" scans serially, a number N looks ahead with N
// workers. The tool itself has no such switch.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/scan_driver.h"
#include "platform/read_ahead.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  direvive::ControlEvents& controlEvents = *direvive::makeControlEvents().release();
  const auto console = direvive::makeConsole();
  std::unique_ptr<direvive::FileSystem> files;
  if (argc > 1 && std::strcmp(argv[1], "off") == 0) {
    files = direvive::makeFileSystem(direvive::ReadAhead::Off);
  } else if (argc > 1) {
    const auto workers = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    files = std::make_unique<direvive::ReadAheadFileSystem>(direvive::makeSerialFileSystem, workers, 4096);
  } else {
    files = direvive::makeFileSystem();
  }
  const auto clock = direvive::makeClock();
  return direvive::runScan({*console, *files, *clock, controlEvents});
}
