// A scratch directory for one C++ test, made and removed as the end-to-end
// cases' (tests/support/scratch.py): fresh for each test and process, entered
// (a run starts in the current directory), removed at any depth without
// following links. DIREVIVE_KEEP_SCRATCH in the environment keeps it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

namespace direvive::testing {

#ifdef _WIN32
namespace scratch {
inline void removeBelow(const std::wstring& directory) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = directory + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::RemoveDirectoryW(path.c_str());  // a junction goes, not what it leads to
      } else {
        removeBelow(path);
        ::RemoveDirectoryW(path.c_str());
      }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
  }
}
}  // namespace scratch

// Removes the directory `path` (absolute) and everything below it, links
// not followed: whether it is gone. Only the prefixed form of a path
// reaches every name a test may make.
inline bool removeTree(const std::filesystem::path& path) {
  const std::wstring prefixed = L"\\\\?\\" + path.wstring();
  scratch::removeBelow(prefixed);
  ::RemoveDirectoryW(prefixed.c_str());
  return ::GetFileAttributesW(prefixed.c_str()) == INVALID_FILE_ATTRIBUTES;
}
#else
namespace scratch {
// Through descriptors, so no path grows with the depth: whether all of it
// went. A mount a test left behind stays, with what lies below it.
inline bool emptyDirectory(int fd, dev_t device) {
  std::vector<std::string> names;
  // A listing of its own: one on `fd` would move the descriptor's position.
  DIR* const listing = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  bool all = true;
  for (const std::string& name : names) {
    struct stat seen {};
    if (::fstatat(fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      all = all && errno == ENOENT;
      continue;
    }
    if (!S_ISDIR(seen.st_mode)) {
      all = ::unlinkat(fd, name.c_str(), 0) == 0 && all;
      continue;
    }
    if (seen.st_dev != device) {
      all = false;
      continue;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int child = ::openat(fd, name.c_str(), flags);
    if (child < 0 && errno == EACCES) {
      // Mode 000, and no privilege that overrides it: open it up first.
      ::fchmodat(fd, name.c_str(), 0700, 0);
      child = ::openat(fd, name.c_str(), flags);
    }
    if (child < 0) {
      all = false;
      continue;
    }
    all = emptyDirectory(child, device) && all;
    ::close(child);
    all = ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && all;
  }
  return all;
}
}  // namespace scratch

// Removes `path` and everything below it, links not followed and no other
// file system entered: whether all of it went.
inline bool removeTree(const std::filesystem::path& path) {
  struct stat top {};
  if (::lstat(path.c_str(), &top) != 0) return errno == ENOENT;
  if (!S_ISDIR(top.st_mode)) return ::unlink(path.c_str()) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool emptied = scratch::emptyDirectory(fd, top.st_dev);
  ::close(fd);
  return ::rmdir(path.c_str()) == 0 && emptied;
}
#endif

class ScratchDirectory {
 public:
  ScratchDirectory() : previous_(std::filesystem::current_path()) {
    make("direvive-" + testName() + "-");
    std::filesystem::current_path(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    if (std::getenv("DIREVIVE_KEEP_SCRATCH") != nullptr) {
      std::cout << "kept scratch directory " << path_.string() << "\n";
      return;
    }
    [[maybe_unused]] const bool removed = remove();
#ifndef _WIN32
    // Wine loses track of some of a deep tree, and removes no directory a
    // handle still holds: there, what stays is only a temporary directory.
    EXPECT_TRUE(removed) << "left behind: " << path_.string();
#endif
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // Absolute, without a separator at the end.
  const std::filesystem::path& path() const { return path_; }

  // Ends a death test's child, whose destructors never run, without leaving
  // its scratch directory behind.
  [[noreturn]] void exitRemoved(int code) {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    remove();
    std::_Exit(code);
  }

 private:
  // The test's own name, reduced to what any file system takes in a name.
  static std::string testName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? test->name() : "case";
    for (char& c : name) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
  }

#ifdef _WIN32
  // A name nobody holds yet: Wine gives later runs the process ids of
  // earlier ones, whose leftovers a run must never scan along with its own.
  void make(const std::string& prefix) {
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
      path_ = temporary / (prefix + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt));
      if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
      if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS) {
        throw std::system_error(static_cast<int>(error), std::system_category(), path_.string());
      }
    }
    maker_ = ::GetCurrentProcessId();
  }
  bool remove() { return maker_ != ::GetCurrentProcessId() || removeTree(path_); }
  DWORD maker_ = 0;
#else
  void make(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
    // As the system names it: a run's start is named by getcwd.
    path_ = std::filesystem::canonical(pattern);
    maker_ = ::getpid();
  }
  // A forked child shares its parent's directory and leaves it alone.
  bool remove() { return maker_ != ::getpid() || removeTree(path_); }
  pid_t maker_ = 0;
#endif

  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace direvive::testing
