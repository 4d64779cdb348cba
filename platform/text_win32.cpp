#include "platform/text_win32.h"

#include <windows.h>

namespace direvive::win32 {
namespace {

int clampedSize(std::size_t size) {
  return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

bool isDriveAbsolute(std::wstring_view path) {
  return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/') &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\?\" and "\\.\": the caller already chose the device form.
bool isDeviceForm(std::wstring_view path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
         isSeparator(path[3]);
}

bool isUnc(std::wstring_view path) { return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]); }

// The system's full form of a relative or drive-rooted path. It also trims
// a final dot or space, which only the names the tool chooses itself (the
// log's) ever go through.
bool makeFull(std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return false;
  full.resize(written);
  path.swap(full);
  return true;
}

}  // namespace

void toWide(std::string_view utf8, std::wstring& wide) {
  wide.clear();
  if (utf8.empty()) return;
  const int length = clampedSize(utf8.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (needed <= 0) return;
  wide.resize(static_cast<std::size_t>(needed));
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
}

namespace {

int convertFromWide(unsigned codePage, unsigned long flags, std::wstring_view wide, char* out, int size) {
  const char* const questionMark = "?";
  return ::WideCharToMultiByte(codePage, flags, wide.data(), clampedSize(wide.size()), out, size,
                               flags == 0 ? nullptr : questionMark, nullptr);
}

// `flags` WC_NO_BEST_FIT_CHARS turns what the code page lacks into "?"
// rather than a look-alike; code pages that take no flags (a UTF-8 ANSI
// code page, which lacks nothing) are converted without.
void fromWide(unsigned codePage, unsigned long flags, std::wstring_view wide, std::string& out) {
  out.clear();
  if (wide.empty()) return;
  int needed = convertFromWide(codePage, flags, wide, nullptr, 0);
  if (needed <= 0 && flags != 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    needed = convertFromWide(codePage, flags, wide, nullptr, 0);
  }
  if (needed <= 0) return;
  out.resize(static_cast<std::size_t>(needed));
  convertFromWide(codePage, flags, wide, out.data(), needed);
}

}  // namespace

void toUtf8(std::wstring_view wide, std::string& utf8) { fromWide(CP_UTF8, 0, wide, utf8); }

// A look-alike would name another file: "\uFF45vil.jpg" must not be logged
// as "evil.jpg".
void toAnsi(std::wstring_view wide, std::string& ansi) { fromWide(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, ansi); }

// In place, so a buffer kept across calls stops allocating once it has
// grown: table paths are always full and only gain the prefix.
void toWidePath(std::string_view utf8, std::wstring& path, std::wstring_view suffix) {
  toWide(utf8, path);
  if (!path.empty() && !isDeviceForm(path)) {
    const bool full = isDriveAbsolute(path) || isUnc(path) || makeFull(path);
    if (full && !isDeviceForm(path)) {
      if (isUnc(path)) {
        path.replace(0, 2, L"\\\\?\\UNC\\");
      } else {
        path.insert(0, L"\\\\?\\");
      }
      for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
      }
    }
  }
  path.append(suffix);
}

}  // namespace direvive::win32

namespace direvive::win32 {

std::string errorText(unsigned long error) {
  wchar_t* words = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  std::string text;
  if (length > 0 && words != nullptr) toUtf8(std::wstring_view(words, length), text);
  if (words != nullptr) ::LocalFree(words);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(error);
  return text;
}

}  // namespace direvive::win32
