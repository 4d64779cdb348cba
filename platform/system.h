// The real services of the system the tool runs on, built by the run's
// set-up (main and app/scan_setup), the benchmarks and the platform tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/control_events.h"
#include "platform/fetch_source.h"
#include "platform/file_system.h"

namespace direvive {

// First of all, before any other thread exists: on POSIX the events are
// signals that every other thread must have blocked. Nothing when they
// cannot be waited for (no thread to be had): a run must not go on deaf
// to them; `whyNot` then gets the system's words for what the start gave.
std::unique_ptr<ControlEvents> makeControlEvents(std::string* whyNot = nullptr);
std::unique_ptr<Console> makeConsole();
// Directories a file system of its own holds open at most.
inline constexpr std::size_t kDirectoriesHeldAlone = 64;
// The file system of this platform for a run of one thread.
std::unique_ptr<FileSystem> makeSerialFileSystem();
// The file systems of one run's threads, and its fetch sources through the
// system's own asynchronous calls where it has them (empty otherwise: then
// the run fetches through its file systems). The log one of them opens is
// known to all, so none opens it a second time, and all of them hold
// directories in one store of at most `directoriesHeld` descriptors.
struct RunServices {
  std::function<std::unique_ptr<FileSystem>()> makeFiles;
  std::function<std::unique_ptr<FetchSource>(const SourceOptions&)> makeSource;
};
RunServices servicesOfRun(std::size_t directoriesHeld);
// Whether this system gives a run such sources (io_uring): built with
// them, and the kernel has everything a fetch asks of them.
bool ringsAvailable();
// Directories such a source pins at once: it fetches a batch in parts of
// the files of at most this many directories, each pinned while they are.
inline constexpr std::size_t kPinnedByRing = 8;
// The file systems alone.
std::function<std::unique_ptr<FileSystem>()> fileSystemsOfRun(std::size_t directoriesHeld);
// Bytes of memory the system could give without swapping, now; 0 when it
// cannot tell.
std::uint64_t memoryAvailable();
// How many more descriptors (handles) the process may open: its limit less
// what is open now.
std::size_t descriptorsLeft();
// How many more threads the process may start: the least that its pids
// cgroups (and their ancestors) leave and, where it holds (not for root),
// the user's process limit less the user's tasks. SIZE_MAX when nothing
// limits them.
#ifdef _WIN32
inline std::size_t tasksLeft() { return SIZE_MAX; }
#else
std::size_t tasksLeft();
#endif
std::unique_ptr<Clock> makeClock();
// The processors the run may use, at least 1: fewer than the machine has
// when it is limited (an affinity mask, a container's CPU set).
unsigned usableProcessors();
// The arguments after the program's name, as UTF-8. Windows reads its own
// wide command line (argv there is in the ANSI code page, which cannot hold
// every name); POSIX takes argv's bytes as they are.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Makes `path` the process's current directory, before any file system is
// made, so the run is as if started there, and keeps `path`, made absolute,
// to name the start by should the system give it no path that leads there
// (POSIX); on Windows, whose current directory is limited to MAX_PATH, the
// folder is held open as the start instead. Nothing when entered; otherwise
// why not: "not a directory" when something other than a directory lies
// there, else the system's own words.
std::optional<std::string> enterDirectory(const std::string& path);

}  // namespace direvive
