#include <windows.h>

#include <string_view>

#include "platform/file_system_win32.h"
#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {

// The start is held by its handle and never made the current directory, so
// a relative path still reads from the directory the command was run in.
std::string win32::fromCommandDirectory(std::string_view path) { return std::string(path); }

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\.\": what the system's reading makes of a device's name ("aux",
// "C:\x\con"). Never opened: a device is no folder, and opening one may
// wait on it.
bool isDevicePath(std::wstring_view path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && path[2] == L'.' &&
         isSeparator(path[3]);
}

// `path` as the system reads it, made full (".." resolved, a final dot or
// space trimmed, a device's name made the device), in the "\\?\" form;
// a device as the system names it; empty when the system cannot read it.
std::wstring systemReading(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD written = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (written == 0) return {};
    if (written < full.size()) {
      full.resize(written);
      break;
    }
    full.resize(written);  // the size needed, terminating NUL included
  }
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  if (full.starts_with(L"\\\\?\\") || isDevicePath(full)) return full;
  if (full.starts_with(L"\\\\")) return full.replace(0, 2, L"\\\\?\\UNC\\");
  return full.insert(0, L"\\\\?\\");
}

// Where the root of a path in the "\\?\" form ends ("\\?\C:\",
// "\\?\UNC\server\share\"): ".." never climbs above it.
std::size_t rootEnd(std::wstring_view prefixed) {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  std::size_t at = 4;
  int separators = 1;
  if (prefixed.starts_with(kUnc)) {
    at = kUnc.size();
    separators = 2;
  }
  for (; at < prefixed.size(); ++at) {
    if (prefixed[at] == L'\\' && --separators == 0) return at + 1;
  }
  return prefixed.size();
}

// The folder of exactly the names typed, in the "\\?\" form: where the
// path begins (a drive's root, a drive's current folder for "Z:sub", a
// share, the current folder) as the system gives it, then every name as
// typed, "." left out and ".." one level up, so no name loses a final dot
// or space or becomes a device on the way. Empty when there is no such
// form (a device path).
std::wstring exactPath(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\")) return path;
  std::size_t rest = 0;
  std::wstring base;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    if (isDevicePath(path)) return {};
    // "\\server\share": its two names are the root.
    rest = 2;
    for (int names = 0; names < 2 && rest < path.size(); ++names) {
      while (rest < path.size() && !isSeparator(path[rest])) ++rest;
      if (names == 0 && rest < path.size()) ++rest;
    }
    base = systemReading(path.substr(0, rest) + L"\\");
  } else if (path.size() >= 2 && path[1] == L':') {
    rest = path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
    base = systemReading(path.substr(0, rest));
  } else if (!path.empty() && isSeparator(path[0])) {
    rest = 1;
    base = systemReading(L"\\");
  } else {
    base = systemReading(L".");
  }
  if (base.empty() || isDevicePath(base)) return {};
  const std::size_t root = rootEnd(base);
  while (base.size() > root && base.back() == L'\\') base.pop_back();
  while (rest < path.size()) {
    std::size_t end = rest;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::wstring_view name = std::wstring_view(path).substr(rest, end - rest);
    rest = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      while (base.size() > root && base.back() != L'\\') base.pop_back();
      while (base.size() > root && base.back() == L'\\') base.pop_back();
      continue;
    }
    if (base.back() != L'\\') base.push_back(L'\\');
    base.append(name);
  }
  return base;
}

// The folder `prefixed` names, opened as the start: links followed, as a
// current directory's path was, and shared with everyone.
HANDLE openFolder(const std::wstring& prefixed) {
  return ::CreateFileW(prefixed.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool notFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME;
}

// Opened and a folder: held as the start. Otherwise why not.
std::optional<std::string> holdIfFolder(HANDLE handle, const std::wstring& prefixed) {
  BY_HANDLE_FILE_INFORMATION information{};
  const bool folder = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &information) &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder) {
    ::CloseHandle(handle);
    return "not a directory";
  }
  win32::holdNamedStart(prefixed, handle);
  return std::nullopt;
}

}  // namespace

// The folder of exactly the name given is opened and held as the start,
// never made the current directory (which the system limits to MAX_PATH):
// its names as typed below where the path begins, in the "\\?\" form, so
// a name ending in a dot or a space, or bearing a device's name, is that
// folder and not its neighbour or the device. Only
// when no folder of that exact name exists is the path read as the system
// reads it. Whatever exists under the exact name is that name's: a file
// there is "not a directory", never the neighbour the system's reading
// would lead to.
std::optional<std::string> enterDirectory(const std::string& path) {
  std::wstring wide;
  win32::toWide(path, wide);
  if (wide.empty()) return win32::errorText(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_PATH_NOT_FOUND;
  const std::wstring exact = exactPath(wide);
  if (!exact.empty()) {
    const HANDLE handle = openFolder(exact);
    if (handle != INVALID_HANDLE_VALUE) return holdIfFolder(handle, exact);
    error = ::GetLastError();
    if (!notFound(error)) return win32::errorText(error);
  }
  // No folder of that exact name: the path as the system reads it.
  const std::wstring read = systemReading(wide);
  if (read.empty() || isDevicePath(read) || read == exact) return win32::errorText(error);
  const HANDLE handle = openFolder(read);
  if (handle == INVALID_HANDLE_VALUE) return win32::errorText(::GetLastError());
  return holdIfFolder(handle, read);
}

}  // namespace direvive
