// The name patterns of --exclude: a small glob over one name, with no
// allocation, since it is asked of every entry the walk lists.
#include <string_view>

#include "table/file_table.h"

namespace direvive {
namespace {

// The bytes of the character at `at`: a whole UTF-8 sequence, else one byte.
std::size_t characterLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xe  ? 3
                             : (lead >> 3) == 0x1e ? 4
                                                   : 1;
  if (length == 1 || at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 1;
  }
  return length;
}

char folded(char c, bool caseBlind) { return caseBlind && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte by byte, so UTF-8 sequences order as their code points do.
int compare(std::string_view a, std::string_view b, bool caseBlind) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<unsigned char>(folded(a[i], caseBlind));
    const auto y = static_cast<unsigned char>(folded(b[i], caseBlind));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The "]" that closes the set opened at `open`, or npos: a "[" with no end
// is a byte like any other.
std::size_t setEnd(std::string_view pattern, std::size_t open) {
  std::size_t at = open + 1;
  if (at < pattern.size() && pattern[at] == '!') ++at;
  if (at < pattern.size() && pattern[at] == ']') ++at;
  return pattern.find(']', at);
}

bool inSet(std::string_view pattern, std::size_t open, std::size_t end, std::string_view character, bool caseBlind) {
  std::size_t at = open + 1;
  const bool negated = pattern[at] == '!';
  if (negated) ++at;
  bool found = false;
  while (at < end) {
    const std::string_view low = pattern.substr(at, characterLength(pattern, at));
    at += low.size();
    std::string_view high = low;
    if (at + 1 < end && pattern[at] == '-') {
      high = pattern.substr(at + 1, characterLength(pattern, at + 1));
      at += 1 + high.size();
    }
    if (compare(low, character, caseBlind) <= 0 && compare(character, high, caseBlind) <= 0) found = true;
  }
  return found != negated;
}

}  // namespace

// Backtracks to the last "*" only: each star takes one more character at a
// time, so a pattern costs at most its length times the name's.
bool matchesName(std::string_view pattern, std::string_view name, bool caseBlind) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = kNone;  // just after the last "*" met
  std::size_t starName = 0;  // where in the name that star's run ends
  while (n < name.size()) {
    bool matched = false;
    if (p < pattern.size()) {
      const std::size_t length = characterLength(name, n);
      const char c = pattern[p];
      if (c == '*') {
        star = ++p;
        starName = n;
        continue;
      }
      if (c == '?') {
        ++p;
        n += length;
        matched = true;
      } else if (const std::size_t end = c == '[' ? setEnd(pattern, p) : kNone; end != kNone) {
        if (inSet(pattern, p, end, name.substr(n, length), caseBlind)) {
          p = end + 1;
          n += length;
          matched = true;
        }
      } else if (folded(c, caseBlind) == folded(name[n], caseBlind)) {
        ++p;
        ++n;
        matched = true;
      }
    }
    if (matched) continue;
    if (star == kNone) return false;
    p = star;
    starName += characterLength(name, starName);
    n = starName;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace direvive
