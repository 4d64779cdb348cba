#include "platform/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace direvive {
namespace {

// What a name may put on a terminal: printable UTF-8 as it is, every other
// byte as \xHH, whatever the locale.
TEST(TerminalText, ShowsOnlyPrintableCharactersAsThemselves) {
  const struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain ASCII", "holiday photo.jpg", "holiday photo.jpg"},
      {"a backslash stays", "a\\x41.jpg", "a\\x41.jpg"},
      {"escape and bell", "\x1b[2J\x07", "\\x1B[2J\\x07"},
      {"CR, LF and TAB", "a\rb\nc\td", "a\\x0Db\\x0Ac\\x09d"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"a C1 control (U+0085)", "a\xc2\x85", "a\\xC2\\x85"},
      {"a right-to-left override (U+202E)", "exe.\xe2\x80\xaejpg", "exe.\\xE2\\x80\\xAEjpg"},
      {"a zero-width space (U+200B)", "a\xe2\x80\x8b", "a\\xE2\\x80\\x8B"},
      {"a line separator (U+2028)", "a\xe2\x80\xa8", "a\\xE2\\x80\\xA8"},
      {"a byte that begins nothing", "a\xff", "a\\xFF"},
      {"an overlong slash", "a\xc0\xaf", "a\\xC0\\xAF"},
      {"a truncated sequence", "a\xe2\x82", "a\\xE2\\x82"},
      {"a surrogate", "a\xed\xa0\x80", "a\\xED\\xA0\\x80"},
      {"letters of other scripts", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"a four-byte character", "\xf0\x9f\x98\x80.jpg", "\xf0\x9f\x98\x80.jpg"},
  };
  std::string shown;
  for (const auto& c : cases) {
    escapeForTerminal(c.name, shown);
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

// A line naming a place escapes the name for a terminal only: a file or a
// pipe gets the name's own bytes, which a script may need.
TEST(TerminalText, LinesNamingAPlaceEscapeForTerminalsOnly) {
  EXPECT_EQ(errorLineNaming("lead ", "a\x1b]b", " tail", true), "lead a\\x1B]b tail\r\n");
  EXPECT_EQ(errorLineNaming("lead ", "a\x1b]b", " tail", false), "lead a\x1b]b tail\r\n");
}

}  // namespace
}  // namespace direvive
