#include <windows.h>

#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {

// The path as the user gave it, without the "\\?\" prefix the file calls
// get: the current directory then reads back in its usual form, which is
// the form every shown and logged path takes from it. "/dir" is rooted on
// the current drive, as cmd's own cd takes it.
std::optional<std::string> enterDirectory(const std::string& path) {
  std::wstring wide;
  win32::toWide(path, wide);
  if (::SetCurrentDirectoryW(wide.c_str())) return std::nullopt;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return "not a directory";
  }
  return win32::errorText(error);
}

}  // namespace direvive
