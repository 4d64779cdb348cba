#include "app/command_line.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan_driver.h"
#include "app/titles.h"
#include "detect/candidate.h"
#include "detect/shown_name.h"

namespace direvive {
namespace {

// One line per printLine, so every line ends in CR LF like the rest of the
// tool's output. What makes a find is told from the constants that decide
// it, between these.
constexpr std::string_view kUsageLine = "Usage: direvive [OPTION]... [DIR]";
constexpr std::string_view kOptionLines[] = {
    "  --no-pause             end without the closing pause",
    "  --exit-code            status 1 finds, 3 not all looked at, 2 failed, 0 clean",
    "  --json                 JSON Lines on standard output instead of the screen",
    "  -x, --one-file-system  enter no directory on another file system than DIR's",
    "  --log FILE             log the finds to FILE instead of Direvive.log in DIR",
    "  --no-log               keep no log",
    "  --full-paths           show full paths, without asking",
    "  --bare                 show bare file names, without asking",
    "  --exclude GLOB         pass over what is named GLOB (* ? [...]; repeatable)",
    "  -h, --help             show this text and exit",
    "  --version              show the version and exit",
};
constexpr std::string_view kUsageTop[] = {
    "", kTitle, kTagline, "", "Started in a directory, direvive walks every file below it and reports each",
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

constexpr std::string_view kWindowsHelpSwitch = "  /?                     the same as --help";
constexpr std::string_view kDirectoryLine = "DIR is the directory to scan (the current directory when none is given).";
constexpr std::string_view kPosixPointer = "The manual page: man direvive";
// The .zip carries no manual page reader: its README.txt says the rest.
constexpr std::string_view kWindowsPointer = "Read README.txt beside direvive.exe.";

CommandLine wrong(ErrorLine complaint) {
  CommandLine line;
  line.request = CommandLine::Request::Wrong;
  line.complaint = std::move(complaint);
  return line;
}

void printHelp(Console& console, ArgumentStyle style) {
  console.printLine(kUsageLine);
  for (std::string_view line : kOptionLines) console.printLine(line);
  if (style == ArgumentStyle::Windows) console.printLine(kWindowsHelpSwitch);
  for (std::string_view line : kUsageTop) console.printLine(line);
  for (const std::string& line : whatMakesAFind()) console.printLine(line);
  for (std::string_view line : kUsageAnswer) console.printLine(line);
  for (std::string_view line : style == ArgumentStyle::Windows ? std::span<const std::string_view>(kWindowsUnattended)
                                                               : std::span<const std::string_view>(kPosixUnattended)) {
    console.printLine(line);
  }
  for (std::string_view line : kUsageRest) console.printLine(line);
  console.printLine(kDirectoryLine);
  console.printLine("");
  console.printLine(style == ArgumentStyle::Windows ? kWindowsPointer : kPosixPointer);
}

// The options that take a value, in both spellings: "--log FILE" and
// "--log=FILE".
struct Valued {
  std::string_view name;
  std::string_view needs;  // the refusal when the value is missing
};
constexpr Valued kLogOption{"--log", "direvive: --log needs a file name (try --help)"};
constexpr Valued kExcludeOption{"--exclude", "direvive: --exclude needs a pattern (try --help)"};

// Options that contradict each other, A before B in this list's pairs.
constexpr std::string_view kConflicts[][2] = {
    {"--log", "--no-log"},
    {"--full-paths", "--bare"},
    {"--json", "--bare"},
};

// A pattern holding the separator can match no name, which would leave in
// what the user meant to leave out.
bool holdsSeparator(std::string_view pattern, ArgumentStyle style) {
  return pattern.find('/') != std::string_view::npos ||
         (style == ArgumentStyle::Windows && pattern.find('\\') != std::string_view::npos);
}

}  // namespace

CommandLine readCommandLine(std::span<const std::string> arguments, ArgumentStyle style) {
  CommandLine line;
  RunOptions& options = line.options;
  // The first answer or refusal decides; the rest of the line is still read
  // for --no-pause, so a refusal in a window of its own can skip the pause.
  std::optional<CommandLine> decided;
  const auto decide = [&decided](CommandLine outcome) {
    if (!decided) decided = std::move(outcome);
  };
  // Where each option was first given, for naming contradictions in order.
  std::vector<std::pair<std::string_view, std::size_t>> given;
  const auto seen = [&given](std::string_view name, std::size_t at) {
    for (const auto& [known, where] : given) {
      if (known == name) return;
    }
    given.emplace_back(name, at);
  };
  int directories = 0;
  bool optionsEnded = false;
  std::string quoteRead;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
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
        decide({CommandLine::Request::Help, {}, {}, {}});
        continue;
      }
      if (argument == "--version") {
        decide({CommandLine::Request::Version, {}, {}, {}});
        continue;
      }
      if (argument == "--") {
        optionsEnded = true;
        continue;
      }
      bool known = true;
      if (argument == "--no-pause") {
        options.pause = false;
      } else if (argument == "--exit-code") {
        options.exitCode = true;
      } else if (argument == "--json") {
        options.json = true;
      } else if (argument == "-x" || argument == "--one-file-system") {
        options.walk.oneFileSystem = true;
      } else if (argument == "--no-log") {
        options.log = RunOptions::Log::None;
      } else if (argument == "--full-paths") {
        options.names = RunOptions::Names::Full;
      } else if (argument == "--bare") {
        options.names = RunOptions::Names::Bare;
      } else {
        known = false;
      }
      if (known) {
        seen(argument, i);
        continue;
      }
      bool valued = false;
      for (const Valued& option : {kLogOption, kExcludeOption}) {
        std::optional<std::string_view> value;
        if (argument == option.name) {
          if (i + 1 < arguments.size()) value = arguments[++i];
        } else if (argument.starts_with(option.name) && argument.size() > option.name.size() &&
                   argument[option.name.size()] == '=') {
          value = argument.substr(option.name.size() + 1);
        } else {
          continue;
        }
        valued = true;
        seen(option.name, i);
        if (!value || value->empty()) {
          decide(wrong({std::string(option.needs), {}, {}}));
        } else if (option.name == kLogOption.name) {
          options.log = RunOptions::Log::Named;
          options.logFile.assign(*value);
        } else if (holdsSeparator(*value, style)) {
          decide(wrong({"direvive: --exclude matches names, not paths: '", std::string(*value), "'"}));
        } else {
          options.walk.excluded.emplace_back(*value);
        }
        break;
      }
      if (valued) continue;
      if (style == ArgumentStyle::Posix && argument.starts_with('-')) {
        decide(wrong({"direvive: unknown option '", std::string(argument), "' (try --help)"}));
        continue;
      }
    }
    if (++directories == 1) line.directory.emplace(argument);
  }
  if (decided) {
    decided->options.pause = options.pause;
    return std::move(*decided);
  }
  // Said only now: a --help after the second directory still answers.
  if (directories > 1) return wrong({"direvive: only one directory can be scanned at a time", {}, {}});
  for (const auto& pair : kConflicts) {
    const auto first = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == pair[0]; });
    const auto second = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == pair[1]; });
    if (first == given.end() || second == given.end()) continue;
    const bool inOrder = first->second < second->second;
    CommandLine refused = wrong({"direvive: " + std::string(inOrder ? pair[0] : pair[1]) + " and " +
                                     std::string(inOrder ? pair[1] : pair[0]) + " cannot be used together",
                                 {},
                                 {}});
    refused.options.pause = options.pause;
    return refused;
  }
  return line;
}

std::optional<int> answerCommandLine(std::span<const std::string> arguments, Console& console, Clock& clock,
                                     const EnterDirectory& enterDirectory, RunOptions& options, ArgumentStyle style) {
  CommandLine line = readCommandLine(arguments, style);
  options = line.options;
  if (line.request == CommandLine::Request::Scan && line.directory) {
    if (const std::optional<std::string> reason = enterDirectory(*line.directory)) {
      line = wrong({"direvive: ", *line.directory, ": " + *reason});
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
    case CommandLine::Request::Wrong: {
      std::string shown;
      escapeLineBreaks(line.complaint.name, shown);
      console.printErrorNaming(line.complaint.lead, shown, line.complaint.tail);
      if (console.windowClosesAtExit() && options.pause) clock.delay(kClosingPauseMs);
      return kWrongCommandLineStatus;
    }
  }
  return std::nullopt;
}

}  // namespace direvive
