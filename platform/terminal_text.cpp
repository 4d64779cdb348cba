#include "platform/terminal_text.h"

#include <cstdint>

namespace direvive {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Unicode's format characters (category Cf) and the line and paragraph
// separators: each can reorder, hide or break what a terminal shows.
constexpr Range kUnprintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  for (const Range& range : kUnprintable) {
    if (c < range.first) return true;
    if (c <= range.last) return false;
  }
  return true;
}

// The length of the valid UTF-8 sequence at the start of `text` and the
// character it encodes, or 0 when none starts there.
std::size_t decode(std::string_view text, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode's end are not
  // characters.
  if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  return length;
}

void appendEscaped(std::string& shown, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  shown += "\\x";
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0xF];
}

}  // namespace

void escapeForTerminal(std::string_view name, std::string& shown) {
  shown.clear();
  while (!name.empty()) {
    char32_t c = 0;
    std::size_t length = decode(name, c);
    if (length != 0 && printable(c)) {
      shown.append(name.substr(0, length));
    } else {
      // An invalid sequence is escaped one byte at a time, so a valid
      // character right behind a stray byte still shows as itself.
      if (length == 0) length = 1;
      for (std::size_t i = 0; i < length; ++i) appendEscaped(shown, static_cast<unsigned char>(name[i]));
    }
    name.remove_prefix(length);
  }
}

std::string errorLineNaming(std::string_view lead, std::string_view name, std::string_view tail, bool terminal,
                            std::string_view lineEnd) {
  std::string line(lead);
  if (terminal) {
    std::string shown;
    escapeForTerminal(name, shown);
    line += shown;
  } else {
    line += name;
  }
  line += tail;
  line += lineEnd;
  return line;
}

}  // namespace direvive
