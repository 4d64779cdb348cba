// How a name is written where every line must stay one line: the
// redirected output and the log. Which part of a line is a name is the
// caller's business.
#pragma once

#include <string>
#include <string_view>

namespace direvive {

// `name` with CR and LF shown as "\x0D" and "\x0A", every other byte as it
// is, so no name can end a line early or forge a line of its own. Files on
// Windows cannot carry either byte, so there it changes nothing.
void escapeLineBreaks(std::string_view name, std::string& shown);

// A line for standard error that shows a name (a path, an argument): the
// words before it, the name as it is, the words after it. Empty lead: no
// line. Console::printErrorNaming shows it, the name with its line breaks
// escaped.
struct ErrorLine {
  std::string lead;
  std::string name;
  std::string tail;

  bool empty() const { return lead.empty(); }
  std::string text() const { return lead + name + tail; }
};

}  // namespace direvive
