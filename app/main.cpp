// Builds the real platform and runs the scan, unless the command line asks
// for help or the version, or is wrong.
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = direvive::commandLineArguments(argc, argv);
  // Control events first: on POSIX they must be in place before any thread.
  // Never destroyed, since an event may arrive until the very end.
  std::string noThread;
  direvive::ControlEvents* const events = direvive::makeControlEvents(&noThread).release();
  const auto console = direvive::makeConsole();
  if (events == nullptr) {
    console->printError("direvive: no thread could be started (" + noThread + ")");
    return direvive::readCommandLine(arguments).options.exitCode ? direvive::kStatusFailed : 1;
  }
  direvive::ControlEvents& controlEvents = *events;
  const auto clock = direvive::makeClock();
  // The directory to scan is entered here, before any file system is made:
  // each takes the current directory as the start.
  direvive::RunOptions options;
  if (const auto status =
          direvive::answerCommandLine(arguments, *console, *clock, &direvive::enterDirectory, options)) {
    return *status;
  }
  const direvive::ScanSetup setup = direvive::makeScanSetup();
  return direvive::runScan(setup.platform(*console, *clock, controlEvents), options);
}
