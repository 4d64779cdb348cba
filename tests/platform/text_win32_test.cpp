// The text conversions at the edge of the Win32 layer: the form of every
// path handed to the system, and the ANSI code page without look-alikes.
#include "platform/text_win32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace direvive {
namespace {

struct PathCase {
  const char* label;
  std::string path;
  std::wstring suffix;
  std::wstring expected;
};

std::wstring repeated(std::wstring_view part, int times) {
  std::wstring text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// The ASCII test paths as UTF-8.
std::string narrow(std::wstring_view wide) {
  std::string text;
  for (const wchar_t c : wide) text.push_back(static_cast<char>(c));
  return text;
}

// Short paths too: without the prefix the system trims "a.jpg." to
// "a.jpg" and takes "con.jpg" for the console. Only "/" changes.
TEST(Win32Text, EveryPathGetsTheDevicePrefix) {
  const std::wstring deep = repeated(L"directory_", 30);  // 300 characters
  const PathCase cases[] = {
      {"short", "C:\\data\\a.txt", L"", L"\\\\?\\C:\\data\\a.txt"},
      {"short search", "C:\\data\\", L"*", L"\\\\?\\C:\\data\\*"},
      {"drive root", "Z:\\", L"*", L"\\\\?\\Z:\\*"},
      {"final dot and space kept", "C:\\data\\a.jpg.", L"", L"\\\\?\\C:\\data\\a.jpg."},
      {"final space kept", "C:\\data\\b.jpg ", L"", L"\\\\?\\C:\\data\\b.jpg "},
      {"directory ending in a dot", "C:\\dotdir.\\", L"*", L"\\\\?\\C:\\dotdir.\\*"},
      {"device names stay names", "C:\\data\\con.jpg", L"", L"\\\\?\\C:\\data\\con.jpg"},
      {"bare device name", "C:\\data\\nul", L"", L"\\\\?\\C:\\data\\nul"},
      {"long drive path", "C:\\" + narrow(deep) + "\\a.jpg", L"", L"\\\\?\\C:\\" + deep + L"\\a.jpg"},
      {"forward slashes", "C:/" + narrow(deep) + "/a.jpg", L"", L"\\\\?\\C:\\" + deep + L"\\a.jpg"},
      {"short UNC path", "\\\\server\\share\\a.jpg.", L"", L"\\\\?\\UNC\\server\\share\\a.jpg."},
      {"long UNC path", "\\\\server\\share\\" + narrow(deep), L"", L"\\\\?\\UNC\\server\\share\\" + deep},
      {"UNC with slashes", "//server/share/x", L"", L"\\\\?\\UNC\\server\\share\\x"},
      {"already prefixed", "\\\\?\\C:\\" + narrow(deep), L"", L"\\\\?\\C:\\" + deep},
      {"device namespace", "\\\\.\\C:\\x", L"", L"\\\\.\\C:\\x"},
  };
  std::wstring converted;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    win32::toWidePath(c.path, converted, c.suffix);
    EXPECT_EQ(converted, c.expected);
  }
}

// The log is opened by its bare name: it is made full against the current
// directory first, since the prefixed form has no current directory.
TEST(Win32Text, RelativePathsAreMadeWholeFirst) {
  wchar_t current[MAX_PATH + 1] = {};
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, current);
  ASSERT_GT(length, 2u);
  std::wstring directory(current, length);
  if (directory.back() != L'\\') directory += L'\\';
  ASSERT_EQ(directory[1], L':') << "the tests run from a drive path";

  const std::wstring deep = repeated(L"relative__", 30);
  std::wstring converted;
  win32::toWidePath("Direvive.log", converted);
  EXPECT_EQ(converted, L"\\\\?\\" + directory + L"Direvive.log");
  win32::toWidePath(narrow(deep) + "/a.jpg", converted);
  EXPECT_EQ(converted, L"\\\\?\\" + directory + deep + L"\\a.jpg");
  // Rooted on the current drive.
  win32::toWidePath("\\data\\x.bin", converted);
  EXPECT_EQ(converted, L"\\\\?\\" + directory.substr(0, 2) + L"\\data\\x.bin");
}

TEST(Win32Text, NamesRoundTripThroughUtf16) {
  const std::string name = "caf\xc3\xa9 \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xe6\x8a\xa5\xe5\x91\x8a \xf0\x9f\x93\x84";
  std::wstring wide;
  std::string back;
  win32::toWide(name, wide);
  EXPECT_EQ(wide, L"caf\u00e9 \u043e\u0442\u0447\u0451\u0442 \u62a5\u544a \U0001F4C4");
  win32::toUtf8(wide, back);
  EXPECT_EQ(back, name);
}

// No best-fit mapping: a look-alike would name another, harmless file.
TEST(Win32Text, AnsiHoldsWhatTheCodePageHoldsAndMarksTheRest) {
  if (::GetACP() != 1252) GTEST_SKIP() << "expected bytes are for code page 1252; this system uses " << ::GetACP();
  struct AnsiCase {
    std::wstring wide;
    std::string ansi;
  };
  const AnsiCase cases[] = {
      {L"caf\u00e9 \u043e\u0442 \u62a5", "caf\xe9 ?? ?"},
      {L"\uff45\uff56\uff49\uff4c.jpg", "????.jpg"},  // fullwidth "evil"
      {L"\u03a9mega.jpg", "?mega.jpg"},                  // best fit would give "Omega"
      {L"\u2024exe \u00bd \u20ac", "?exe \xbd \x80"},   // one-dot leader; in the code page
  };
  std::string ansi;
  for (const AnsiCase& c : cases) {
    win32::toAnsi(c.wide, ansi);
    EXPECT_EQ(ansi, c.ansi);
  }
}

}  // namespace
}  // namespace direvive
