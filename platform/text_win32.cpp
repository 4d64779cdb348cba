#include "platform/text_win32.h"

#include <windows.h>

namespace direvive::win32 {
namespace {

// Below this many UTF-16 units any path works without the prefix: the
// classic limit is 260 including the terminating NUL, and directories must
// leave room for an 8.3 name (248).
constexpr std::size_t kPlainPathLimit = 240;

int clampedSize(std::size_t size) {
  return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

bool isDriveAbsolute(std::wstring_view path) {
  return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/') &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The prefix turns off the system's own path clean-up, so "/" must already
// be "\" (the file names themselves can hold neither).
void appendWithBackslashes(std::wstring& out, std::wstring_view path) {
  for (const wchar_t c : path) out.push_back(c == L'/' ? L'\\' : c);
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

void fromWide(unsigned codePage, std::wstring_view wide, std::string& out) {
  out.clear();
  if (wide.empty()) return;
  const int length = clampedSize(wide.size());
  const int needed = ::WideCharToMultiByte(codePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return;
  out.resize(static_cast<std::size_t>(needed));
  ::WideCharToMultiByte(codePage, 0, wide.data(), length, out.data(), needed, nullptr, nullptr);
}

}  // namespace

void toUtf8(std::wstring_view wide, std::string& utf8) { fromWide(CP_UTF8, wide, utf8); }

void toAnsi(std::wstring_view wide, std::string& ansi) { fromWide(CP_ACP, wide, ansi); }

void toWidePath(std::string_view utf8, std::wstring& path, std::wstring_view suffix) {
  toWide(utf8, path);
  path.append(suffix);
  if (path.size() < kPlainPathLimit) return;
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      isSeparator(path[3])) {
    return;  // already in device form
  }
  std::wstring plain;
  plain.swap(path);
  if (!isDriveAbsolute(plain) && !(isSeparator(plain[0]) && isSeparator(plain[1]))) {
    // Relative, or rooted on the current drive: let the system make it whole.
    const DWORD needed = ::GetFullPathNameW(plain.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
      path.swap(plain);
      return;
    }
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(plain.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) {
      path.swap(plain);
      return;
    }
    full.resize(written);
    plain.swap(full);
  }
  if (isDriveAbsolute(plain)) {
    path.assign(L"\\\\?\\");
    appendWithBackslashes(path, plain);
  } else {
    path.assign(L"\\\\?\\UNC\\");
    appendWithBackslashes(path, std::wstring_view(plain).substr(2));
  }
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
