// What a name may put on a terminal. Shared by the consoles of both
// systems; the terminal is the only place this applies, so it lives with
// them rather than above.
#pragma once

#include <string>
#include <string_view>

namespace direvive {

// `name` with every byte that is not part of a valid UTF-8 encoding of a
// printable character shown as "\xHH" (upper-case hex), everything else as
// it is. Not printable, whatever the locale: C0 controls, DEL, C1 controls,
// format characters (bidirectional overrides and isolates, zero-width
// characters and the like), line and paragraph separators, and invalid,
// overlong or truncated sequences. A backslash stays a backslash: the
// escapes are for reading, not for parsing back.
void escapeForTerminal(std::string_view name, std::string& shown);

// A line of standard error naming a place: `name` escaped when the line
// goes to a terminal, as it is otherwise (a file or pipe keeps the bytes).
std::string errorLineNaming(std::string_view lead, std::string_view name, std::string_view tail, bool terminal,
                            std::string_view lineEnd = "\r\n");

}  // namespace direvive
