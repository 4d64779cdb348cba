#include "app/command_line.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan_driver.h"
#include "app/titles.h"
#include "detect/candidate.h"

namespace direvive {
namespace {

// One line per printLine, so every line ends in CR LF like the rest of the
// tool's output. What makes a find is told from the constants that decide
// it, between these.
constexpr std::string_view kUsageTop[] = {
    kTitle,
    kTagline,
    "",
    "Usage: direvive [DIR | --help | --version]",
    "",
    "Started in a directory, direvive walks every file below it and reports each",
};
constexpr std::string_view kUsageAnswer[] = {
    "",
    "It first asks \"Bare filenames (y/n): \": n shows full paths, any other key",
    "bare file names. From a pipe the first byte answers (NUL bytes skipped); at",
};
// How it runs unattended, in the commands of each system's own shells.
constexpr std::string_view kPosixUnattended[] = {
    "the end of input the answer is y, so \"echo n | direvive\" and",
    "\"direvive < /dev/null\" run unattended.",
};
constexpr std::string_view kWindowsUnattended[] = {
    "the end of input the answer is y, so \"echo n| direvive.exe\" and",
    "\"direvive.exe < NUL\" (cmd) or \"'n' | .\\direvive.exe\" (PowerShell) run",
    "unattended. The EXE finds logged: findstr /b \"EXE:\" Direvive.log",
};
constexpr std::string_view kUsageRest[] = {
    "",
    "Every find is appended to Direvive.log in the start directory: \"EXE: \" or",
    "\"DLL: \" and the full path, one record per line, each ending in CR LF.",
    "",
    "  -h, --help   show this text and exit",
    "  --version    show the version and exit",
};

// "file that begins with "MZ" (an EXE or a DLL) although its name does not
// end / in .exe, .dll, .sys or .cpl. Only files of more than 20012 and less
// than / 16777216 bytes are read, 340 bytes each."
std::vector<std::string> whatMakesAFind() {
  std::string extensions;
  for (std::size_t i = 0; i < kExcludedExtensions.size(); ++i) {
    if (i > 0) extensions += i + 1 == kExcludedExtensions.size() ? " or " : ", ";
    extensions += kExcludedExtensions[i];
  }
  return {"file that begins with \"" + std::string(kSignature) + "\" (an EXE or a DLL) although its name does not end",
          "in " + extensions + ". Only files of more than " + std::to_string(kMinCandidateSizeExclusive) +
              " and less than",
          std::to_string(kMaxCandidateSizeExclusive) + " bytes are read, " + std::to_string(kHeaderBlockSize) +
              " bytes each."};
}

constexpr std::string_view kWindowsHelpSwitch = "  /?           the same as --help";
constexpr std::string_view kDirectoryLine = "DIR is the directory to scan (the current directory when none is given).";
constexpr std::string_view kPosixPointer = "The manual page: man direvive";
// The .zip carries no manual page reader: its README.txt says the rest.
constexpr std::string_view kWindowsPointer = "Read README.txt beside direvive.exe.";

CommandLine wrong(std::string complaint) {
  CommandLine line;
  line.request = CommandLine::Request::Wrong;
  line.complaint = std::move(complaint);
  return line;
}

void printHelp(Console& console, ArgumentStyle style) {
  for (std::string_view line : kUsageTop) console.printLine(line);
  for (const std::string& line : whatMakesAFind()) console.printLine(line);
  for (std::string_view line : kUsageAnswer) console.printLine(line);
  for (std::string_view line : style == ArgumentStyle::Windows ? std::span<const std::string_view>(kWindowsUnattended)
                                                               : std::span<const std::string_view>(kPosixUnattended)) {
    console.printLine(line);
  }
  for (std::string_view line : kUsageRest) console.printLine(line);
  if (style == ArgumentStyle::Windows) console.printLine(kWindowsHelpSwitch);
  console.printLine(kDirectoryLine);
  console.printLine("");
  console.printLine(style == ArgumentStyle::Windows ? kWindowsPointer : kPosixPointer);
}

}  // namespace

CommandLine readCommandLine(std::span<const std::string> arguments, ArgumentStyle style) {
  CommandLine line;
  int directories = 0;
  bool optionsEnded = false;
  std::string quoteRead;
  for (std::string_view argument : arguments) {
    // "Q:\" reaches the program as Q:" (the system's parsing takes \" for a
    // quote): the quote stands for the backslash. Dropped, it would leave
    // Q:, the current folder of drive Q, and scan that instead.
    if (style == ArgumentStyle::Windows && argument.ends_with('"')) {
      quoteRead.assign(argument);
      quoteRead.back() = '\\';
      argument = quoteRead;
    }
    if (!optionsEnded) {
      if (argument == "--help" || argument == "-h" || (style == ArgumentStyle::Windows && argument == "/?")) {
        return {CommandLine::Request::Help, {}, {}};
      }
      if (argument == "--version") return {CommandLine::Request::Version, {}, {}};
      if (style == ArgumentStyle::Posix && argument == "--") {
        optionsEnded = true;
        continue;
      }
      if (style == ArgumentStyle::Posix && argument.starts_with('-')) {
        return wrong("direvive: unknown option '" + std::string(argument) + "' (try --help)");
      }
    }
    if (++directories == 1) line.directory.emplace(argument);
  }
  // Said only now: a --help after the second directory still answers.
  if (directories > 1) return wrong("direvive: only one directory can be scanned at a time");
  return line;
}

std::optional<int> answerCommandLine(std::span<const std::string> arguments, Console& console, Clock& clock,
                                     const EnterDirectory& enterDirectory, ArgumentStyle style) {
  CommandLine line = readCommandLine(arguments, style);
  if (line.request == CommandLine::Request::Scan && line.directory) {
    if (const std::optional<std::string> reason = enterDirectory(*line.directory)) {
      line = wrong("direvive: " + *line.directory + ": " + *reason);
    }
  }
  switch (line.request) {
    case CommandLine::Request::Scan:
      return std::nullopt;
    case CommandLine::Request::Version:
      console.printLine(kTitle);
      return 0;
    case CommandLine::Request::Help:
      printHelp(console, style);
      return 0;
    case CommandLine::Request::Wrong:
      console.printError(line.complaint);
      if (console.windowClosesAtExit()) clock.delay(kClosingPauseMs);
      return kWrongCommandLineStatus;
  }
  return std::nullopt;
}

}  // namespace direvive
