// The text conversions at the edge of the Win32 layer. Wine does not hold
// paths to the classic 260-character limit, so the form of long paths is
// checked here rather than by a file that would be missed.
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

TEST(Win32Text, LongPathsGetTheDevicePrefixShortOnesStayPlain) {
  const std::wstring deep = repeated(L"directory_", 30);  // 300 characters
  const PathCase cases[] = {
      {"short", "C:\\data\\a.txt", L"", L"C:\\data\\a.txt"},
      {"short search", "C:\\data\\", L"*", L"C:\\data\\*"},
      {"long drive path", "C:\\" + narrow(deep) + "\\a.jpg", L"", L"\\\\?\\C:\\" + deep + L"\\a.jpg"},
      {"long search", "D:\\" + narrow(deep) + "\\", L"*", L"\\\\?\\D:\\" + deep + L"\\*"},
      {"forward slashes", "C:/" + narrow(deep) + "/a.jpg", L"", L"\\\\?\\C:\\" + deep + L"\\a.jpg"},
      {"long UNC path", "\\\\server\\share\\" + narrow(deep), L"", L"\\\\?\\UNC\\server\\share\\" + deep},
      {"already prefixed", "\\\\?\\C:\\" + narrow(deep), L"", L"\\\\?\\C:\\" + deep},
      // The suffix counts towards the limit: a directory whose search text is
      // too long gets the prefix although its own path would not need it.
      {"suffix crosses the limit", "C:\\" + narrow(deep.substr(0, 237)), L"*",
       L"\\\\?\\C:\\" + deep.substr(0, 237) + L"*"},
  };
  std::wstring converted;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    win32::toWidePath(c.path, converted, c.suffix);
    EXPECT_EQ(converted, c.expected);
  }
}

TEST(Win32Text, LongRelativePathsAreMadeWholeFirst) {
  const std::wstring deep = repeated(L"relative__", 30);
  std::wstring converted;
  win32::toWidePath(narrow(deep) + "\\a.jpg", converted);
  ASSERT_GT(converted.size(), 4u);
  EXPECT_EQ(converted.substr(0, 4), L"\\\\?\\");
  EXPECT_EQ(converted.substr(converted.size() - deep.size() - 6), deep + L"\\a.jpg");
  EXPECT_EQ(converted.find(L'/'), std::wstring::npos);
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

TEST(Win32Text, AnsiHoldsWhatTheCodePageHoldsAndMarksTheRest) {
  if (::GetACP() != 1252) GTEST_SKIP() << "expected bytes are for code page 1252; this system uses " << ::GetACP();
  std::string ansi;
  win32::toAnsi(L"caf\u00e9 \u043e\u0442 \u62a5", ansi);
  EXPECT_EQ(ansi, "caf\xe9 ?? ?");
}

}  // namespace
}  // namespace direvive
