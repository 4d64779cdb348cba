#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/run_posix.h"
#include "platform/system.h"

namespace direvive {
namespace {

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

}  // namespace

// A path longer than chdir() takes in one call (PATH_MAX) is entered one
// name at a time, which resolves it as the kernel would: a scan of a deep
// directory must not depend on how it is named.
std::optional<std::string> enterDirectory(const std::string& path) {
  // A log named by a relative path lies below where the command was run.
  if (heldCommandDirectory == AT_FDCWD) {
    const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here >= 0) heldCommandDirectory = here;
  }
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

namespace posix {
int commandDirectory() { return heldCommandDirectory; }
}  // namespace posix

}  // namespace direvive
