#include "app/command_line.h"

#include <string_view>

#include "app/titles.h"

namespace direvive {
namespace {

// One line per printLine, so every line ends in CR LF like the rest of the
// tool's output.
constexpr std::string_view kUsageHead[] = {
    kTitle,
    kTagline,
    "",
    "Usage: direvive [--help | --version]",
    "",
    "Started in a directory, direvive walks every file below it and reports each",
    "file that begins with \"MZ\" (an EXE or a DLL) although its name does not end",
    "in .exe, .dll, .sys or .cpl. Only files of more than 20012 and less than",
    "16777216 bytes are read, 340 bytes each.",
    "",
    "It first asks \"Bare filenames (y/n): \": n shows full paths, any other key",
    "bare file names. From a pipe the first byte answers (NUL bytes skipped); at",
    "the end of input the answer is y, so \"echo n | direvive\" and",
    "\"direvive < /dev/null\" run unattended.",
    "",
    "Every find is appended to Direvive.log in the start directory: \"EXE: \" or",
    "\"DLL: \" and the full path, one record per line, each ending in CR LF.",
    "",
    "  -h, --help   show this text and exit",
    "  --version    show the version and exit",
};
constexpr std::string_view kWindowsHelpSwitch = "  /?           the same as --help";
constexpr std::string_view kUsageTail[] = {
    "Any other argument is ignored.",
    "",
    "The manual page: man direvive",
};

enum class Request { Scan, Help, Version };

Request requestOf(std::span<const std::string> arguments, SlashHelp slashHelp) {
  if (arguments.empty()) return Request::Scan;
  const std::string_view first = arguments.front();
  if (first == "--help" || first == "-h") return Request::Help;
  if (first == "/?" && slashHelp == SlashHelp::Accepted) return Request::Help;
  if (first == "--version") return Request::Version;
  return Request::Scan;
}

}  // namespace

bool answerCommandLine(std::span<const std::string> arguments, Console& console, SlashHelp slashHelp) {
  switch (requestOf(arguments, slashHelp)) {
    case Request::Scan:
      return false;
    case Request::Version:
      console.printLine(kTitle);
      return true;
    case Request::Help:
      for (std::string_view line : kUsageHead) console.printLine(line);
      if (slashHelp == SlashHelp::Accepted) console.printLine(kWindowsHelpSwitch);
      for (std::string_view line : kUsageTail) console.printLine(line);
      return true;
  }
  return false;
}

}  // namespace direvive
