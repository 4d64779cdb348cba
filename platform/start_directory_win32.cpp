#include <windows.h>

#include "platform/file_system_win32.h"
#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {
namespace {

// Set once, on the main thread, before any other thread exists; empty when
// no directory was entered.
std::string commandDirectory;

}  // namespace

std::string win32::fromCommandDirectory(std::string_view path) {
  const bool relative = !path.empty() && path[0] != '\\' && path[0] != '/' && !(path.size() > 1 && path[1] == ':');
  if (!relative || commandDirectory.empty()) return std::string(path);
  std::string joined = commandDirectory;
  if (joined.back() != '\\') joined += '\\';
  return joined.append(path);
}

// The path as the user gave it, without the "\\?\" prefix the file calls
// get: the current directory then reads back in its usual form, which is
// the form every shown and logged path takes from it. "/dir" is rooted on
// the current drive, as cmd's own cd takes it.
std::optional<std::string> enterDirectory(const std::string& path) {
  std::wstring wide;
  win32::toWide(path, wide);
  if (commandDirectory.empty()) {
    std::wstring here(::GetCurrentDirectoryW(0, nullptr), L'\0');
    here.resize(::GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data()));
    win32::toUtf8(here, commandDirectory);
  }
  if (::SetCurrentDirectoryW(wide.c_str())) return std::nullopt;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return "not a directory";
  }
  return win32::errorText(error);
}

}  // namespace direvive
