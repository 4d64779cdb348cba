/*
 * Copies a name byte by byte, writing carriage returns and line feeds out as escape text.
 */
#include "detect/shown_name.h"

namespace direvive {

void escapeLineBreaks(std::string_view name, std::string& shown) {
  shown.clear();
  for (const char c : name) {
    if (c == '\r') {
      shown += "\\x0D";
    } else if (c == '\n') {
      shown += "\\x0A";
    } else {
      shown += c;
    }
  }
}

}  // namespace direvive
