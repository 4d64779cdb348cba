// The real services of the system the tool runs on. Only main and the
// platform tests build them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control_events.h"
#include "platform/file_system.h"

namespace direvive {

// First of all, before any other thread exists: on POSIX the events are
// signals that every other thread must have blocked.
std::unique_ptr<ControlEvents> makeControlEvents();
std::unique_ptr<Console> makeConsole();
// The plain file system of this platform, one call at a time.
std::unique_ptr<FileSystem> makeSerialFileSystem();
// Makes plain file systems for the threads of one run: the log that one of
// them opens is known to all, so none opens it a second time.
std::function<std::unique_ptr<FileSystem>()> serialFileSystems();
std::unique_ptr<Clock> makeClock();
// The processors the run may use, at least 1: fewer than the machine has
// when it is limited (an affinity mask, a container's CPU set).
unsigned usableProcessors();
// The arguments after the program's name, as UTF-8. Windows reads its own
// wide command line (argv there is in the ANSI code page, which cannot hold
// every name); POSIX takes argv's bytes as they are.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Makes `path` the process's current directory, before any file system is
// made, so the run is as if started there. Nothing when entered; otherwise
// why not: "not a directory" when something other than a directory lies
// there, else the system's own words.
std::optional<std::string> enterDirectory(const std::string& path);

}  // namespace direvive
