#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/run_posix.h"
#include "platform/system.h"

namespace direvive {
namespace {

using posix::identityOf;
using posix::retryOpenAt;

// The path the current directory was entered by, made absolute, with the
// identity of what it led to. Set by enterDirectory() before any thread
// exists, as the current directory itself is, and read when the start is
// opened; nothing while the run is in the directory it was started in.
struct EnteredAs {
  std::string path;
  Identity identity;
};
std::optional<EnteredAs>& enteredAs() {
  static std::optional<EnteredAs> entered;
  return entered;
}

Identity currentIdentity() {
  struct stat status {};
  return ::stat(".", &status) == 0 ? identityOf(status) : Identity{};
}

// What an absolute path leads to from here, following links as chdir()
// does; a path longer than one call takes is followed one name at a time.
Identity identityAt(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return identityOf(status);
  if (errno != ENAMETOOLONG) return {};
  int at = retryOpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t begin = 1; at >= 0 && begin < path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    const int next = retryOpenAt(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at < 0) return {};
  const bool known = ::fstat(at, &status) == 0;
  ::close(at);
  return known ? identityOf(status) : Identity{};
}

// The current directory's path, ending in "/", as getcwd() gives it, when
// that path leads back to it from here. Reached through /proc/PID/cwd of a
// process with a mount of its own, the path is the one that process sees
// and names another directory here; after a pivot_root there is none.
std::optional<std::string> currentPath(const Identity& current) {
  std::string path(256, '\0');
  for (;;) {
    if (::getcwd(path.data(), path.size()) != nullptr) break;
    if (errno != ERANGE) return std::nullopt;
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  // An older C library gives "(unreachable)/..." instead of failing.
  if (path.empty() || path.front() != '/' || !(identityAt(path) == current)) return std::nullopt;
  if (path.back() != '/') path.push_back('/');
  return path;
}

// Set once, on the main thread, before any other thread exists.
int heldCommandDirectory = AT_FDCWD;

// strerror_r comes in two shapes; either way the words end up here.
[[maybe_unused]] const char* errorWords(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* errorWords(const char* result, const char*) { return result; }

std::string systemWords(int error) {
  char buffer[256] = "";
  return errorWords(::strerror_r(error, buffer, sizeof buffer), buffer);
}

bool isOtherThanDirectory(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

// A path longer than chdir() takes in one call (PATH_MAX) is entered one
// name at a time, which resolves it as the kernel would: a scan of a deep
// directory must not depend on how it is named.
std::optional<std::string> enter(const std::string& path) {
  if (::chdir(path.c_str()) == 0) return std::nullopt;
  if (errno != ENAMETOOLONG) {
    const int error = errno;
    if (isOtherThanDirectory(path.c_str())) return "not a directory";
    return systemWords(error);
  }
  std::size_t at = 0;
  if (path.front() == '/') {
    if (::chdir("/") != 0) return systemWords(errno);
    at = 1;
  }
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || ::chdir(name.c_str()) == 0) continue;
    const int error = errno;
    // Relative to where the steps so far have led.
    if (path.find_first_not_of('/', end) == std::string::npos && isOtherThanDirectory(name.c_str())) {
      return "not a directory";
    }
    return systemWords(error);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> enterDirectory(const std::string& path) {
  // A log named by a relative path lies below where the command was run.
  if (heldCommandDirectory == AT_FDCWD) {
    const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here >= 0) heldCommandDirectory = here;
  }
  // Made absolute here, while the directory started in is still current.
  std::optional<std::string> absolute;
  if (!path.empty() && path.front() == '/') {
    absolute = path;
  } else if (std::optional<std::string> started = currentPath(currentIdentity())) {
    absolute = *started + path;
  }
  std::optional<std::string> trouble = enter(path);
  if (trouble) return trouble;
  if (absolute) {
    if (absolute->back() != '/') absolute->push_back('/');
    enteredAs() = EnteredAs{std::move(*absolute), currentIdentity()};
  } else {
    enteredAs().reset();
  }
  return std::nullopt;
}

std::optional<std::string> posix::startPath() {
  const Identity start = currentIdentity();
  if (std::optional<std::string> path = currentPath(start)) return path;
  if (enteredAs() && enteredAs()->identity == start) return enteredAs()->path;
  return std::nullopt;
}

namespace posix {
int commandDirectory() { return heldCommandDirectory; }
}  // namespace posix

}  // namespace direvive
