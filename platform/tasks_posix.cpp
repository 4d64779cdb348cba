// How many more threads the process may start, read once at the start from
// the limits that count them: the pids cgroups the process lies in, and the
// user's process limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace direvive {
namespace {

constexpr std::size_t kUnlimited = SIZE_MAX;

// A small file of /proc or /sys, whole; empty when it cannot be read.
std::string readSmall(const std::string& path, std::size_t most = 1 << 16) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() >= most) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool number(std::string_view text, std::uint64_t& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  value = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return true;
}

// What a pids cgroup and each of its ancestors leave, the least of them.
// A level without a limit ("max", or no files: the root) leaves any.
std::size_t leftInCgroup(const std::string& mount, std::string path) {
  std::size_t least = kUnlimited;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string directory = mount + path;
    std::uint64_t most = 0;
    std::uint64_t current = 0;
    if (number(readSmall(directory + "/pids.max"), most) && number(readSmall(directory + "/pids.current"), current)) {
      least = std::min<std::size_t>(least, most > current ? static_cast<std::size_t>(most - current) : 0);
    }
    if (path.empty()) break;
    path.erase(path.rfind('/'));
  }
  return least;
}

struct CgroupMounts {
  std::string v1;  // the pids hierarchy's
  std::string v1Root;
  std::string v2;
  std::string v2Root;
};

CgroupMounts cgroupMounts() {
  CgroupMounts mounts;
  const std::string text = readSmall("/proc/self/mountinfo", 1 << 22);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    begin = end + 1;
    // id parent device root mount-point options ... - type source super-options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view fields[5];
    std::string_view rest = line.substr(0, dash);
    for (std::string_view& field : fields) {
      const std::size_t space = rest.find(' ');
      field = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    std::string_view after = line.substr(dash + 3);
    const std::string_view type = after.substr(0, after.find(' '));
    const std::size_t lastSpace = after.rfind(' ');
    const std::string options = "," + std::string(after.substr(lastSpace + 1)) + ",";
    if (type == "cgroup2" && mounts.v2.empty()) {
      mounts.v2 = fields[4];
      mounts.v2Root = fields[3];
    } else if (type == "cgroup" && options.find(",pids,") != std::string::npos && mounts.v1.empty()) {
      mounts.v1 = fields[4];
      mounts.v1Root = fields[3];
    }
  }
  return mounts;
}

// A cgroup's path as /proc/self/cgroup gives it, below its mount.
std::string belowMount(const std::string& path, const std::string& root) {
  if (root.size() > 1 && path.compare(0, root.size(), root) == 0) return path.substr(root.size());
  return path;
}

std::size_t leftInCgroups() {
  const CgroupMounts mounts = cgroupMounts();
  std::size_t least = kUnlimited;
  const std::string text = readSmall("/proc/self/cgroup");
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // hierarchy:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers == ",," && !mounts.v2.empty()) {
      least = std::min(least, leftInCgroup(mounts.v2, belowMount(path, mounts.v2Root)));
    } else if (controllers.find(",pids,") != std::string::npos && !mounts.v1.empty()) {
      least = std::min(least, leftInCgroup(mounts.v1, belowMount(path, mounts.v1Root)));
    }
  }
  return least;
}

// The tasks of a user, every thread of every process whose real user it is:
// what the kernel counts against the user's process limit.
std::size_t tasksOf(uid_t user) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t tasks = 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string status = readSmall(std::string("/proc/") + entry->d_name + "/status");
    const std::size_t uid = status.find("\nUid:");
    const std::size_t threads = status.find("\nThreads:");
    std::uint64_t real = 0;
    std::uint64_t count = 0;
    if (uid == std::string::npos || threads == std::string::npos) continue;
    if (!number(std::string_view(status).substr(uid + 5), real) ||
        !number(std::string_view(status).substr(threads + 9), count)) {
      continue;
    }
    if (real == user) tasks += static_cast<std::size_t>(count);
  }
  ::closedir(proc);
  return tasks;
}

}  // namespace

std::size_t tasksLeft() {
  std::size_t least = leftInCgroups();
  // The process limit does not hold root back.
  struct rlimit limit {};
  const uid_t user = ::getuid();
  if (user != 0 && ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t most = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t used = tasksOf(user);
    least = std::min(least, most > used ? most - used : 0);
  }
  return least;
}

}  // namespace direvive
