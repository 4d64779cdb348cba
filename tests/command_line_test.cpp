/*
 * Exercises reading the command line and answering it, in both argument styles. readCommandLine
 * turns the arguments into a request, an optional directory, a complaint and run options.
 * answerCommandLine then prints help, the version or a refusal, or hands the chosen directory to
 * an enter callback, and returns a status only when the run should end there. The start helper
 * wires a fake console and clock into answerCommandLine and collects what was printed, which paths
 * were entered and which delays were asked for, so each test compares them with exact texts.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"

namespace direvive {
namespace {

using testing::FakeClock;
using testing::FakeConsole;

// Tests whose expectations hold for either style loop over this array instead of repeating
// themselves.
constexpr ArgumentStyle kBoth[] = {ArgumentStyle::Posix, ArgumentStyle::Windows};

// One start of the program: what it printed, where it went, how it ended.
struct Outcome {
  // Empty when answerCommandLine lets the scan go on; a number when the run ends there with that
  // exit status.
  std::optional<int> status;
  std::string output;
  std::string errors;
  // Every path handed to the enter callback, in call order; stays empty when no directory was
  // named or the line was refused.
  std::vector<std::string> entered;
  // The waits asked of the fake clock, in order, so a pause before exit shows up as a recorded
  // delay.
  std::vector<std::uint32_t> delays;
  // The options as answerCommandLine left them, so a refusal can be checked for the pause it
  // keeps.
  RunOptions options;
};

// refusal is what the enter callback answers for every path: nullopt lets the directory be
// entered, a text is the reason printed after its name. windowClosesAtExit is the fake console's
// answer to whether the window closes with the process.
Outcome start(std::vector<std::string> arguments, ArgumentStyle style, bool windowClosesAtExit = false,
              std::optional<std::string> refusal = std::nullopt) {
  FakeConsole console;
  console.windowClosesAtExitAnswer = windowClosesAtExit;
  FakeClock clock;
  Outcome outcome;
  outcome.status = answerCommandLine(
      arguments, console, clock,
      [&](const std::string& path) {
        outcome.entered.push_back(path);
        return refusal;
      },
      outcome.options, style);
  // Nothing on the command line may poll the console for input, so any poll fails whichever test
  // called this helper.
  EXPECT_EQ(console.polls, 0);
  outcome.output = console.output;
  outcome.errors = console.errors;
  outcome.delays = clock.delays;
  return outcome;
}

TEST(CommandLine, VersionIsOneLineWithCrLf) {
  for (ArgumentStyle style : kBoth) {
    // The version goes to standard output alone and ends in CR LF under both styles.
    const Outcome outcome = start({"--version"}, style);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "Direvive v1.11\r\n");
    EXPECT_EQ(outcome.errors, "");
  }
}

TEST(CommandLine, HelpNamesTheDirectoryThePromptTheLogAndWhereToReadMore) {
  const Outcome help = start({"--help"}, ArgumentStyle::Posix, true);
  // ASSERT, not EXPECT: the searches below would only add noise if the help text never came.
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(
      help.output.starts_with("Usage: direvive [OPTION]... [DIR]\r\n"
                              "  --no-pause "));
  // The program's name and version follow a blank line, and then the one-line description of what
  // it scans.
  EXPECT_NE(help.output.find("\r\n\r\nDirevive v1.11\r\n"
                             "Disguised executable finder  -  scans every file below the current directory\r\n"),
            std::string::npos);
  // One line for each option, each beginning with its spellings.
  for (const char* option : {"\n  --no-pause ", "\n  --exit-code ", "\n  --json ", "\n  -x, --one-file-system ",
                             "\n  --log FILE ", "\n  --no-log ", "\n  --full-paths ", "\n  --bare ",
                             "\n  --exclude GLOB ", "\n  -h, --help ", "\n  --version "}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  // The help names the interactive prompt, the default log file and what a missing DIR means.
  for (const char* part : {"Bare filenames (y/n): ", "Direvive.log",
                           "\r\nDIR is the directory to scan (the current directory when none is given).\r\n"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(help.output.ends_with("\r\n\r\nThe manual page: man direvive\r\n"));
  // The help is checked for having no "ignored" anywhere in it.
  EXPECT_EQ(help.output.find("ignored"), std::string::npos);
  // Every line ends in CR LF: no bare LF anywhere.
  for (std::size_t at = help.output.find('\n'); at != std::string::npos; at = help.output.find('\n', at + 1)) {
    // A newline at byte zero would have no byte before it to check, so it fails the test before
    // the lookback.
    ASSERT_GT(at, 0u);
    EXPECT_EQ(help.output[at - 1], '\r') << "at byte " << at;
  }
  // The POSIX help never mentions the Windows switch.
  EXPECT_EQ(help.output.find("/?"), std::string::npos);
  EXPECT_EQ(help.errors, "");
  EXPECT_TRUE(help.delays.empty()) << "an answer waits for nothing, even in a window of its own";
  // -h prints exactly what --help printed.
  EXPECT_EQ(start({"-h"}, ArgumentStyle::Posix).output, help.output);

  // Windows names its own switch, its own shells' commands and the README
  // beside the .exe, and nothing of a POSIX shell.
  const Outcome windows = start({"/?"}, ArgumentStyle::Windows);
  EXPECT_EQ(windows.status, 0);
  EXPECT_NE(windows.output.find("  /?                     the same as --help\r\n"), std::string::npos);
  EXPECT_TRUE(windows.output.ends_with("\r\n\r\nRead README.txt beside direvive.exe.\r\n"));
  for (const char* part : {"\"direvive.exe < NUL\"", "findstr /b \"EXE:\" Direvive.log"}) {
    EXPECT_NE(windows.output.find(part), std::string::npos) << part;
  }
  // None of the POSIX-only hints may leak into the Windows text.
  for (const char* part : {"man direvive", "/dev/null", "echo n | direvive\""}) {
    EXPECT_EQ(windows.output.find(part), std::string::npos) << part;
  }
  // Under the Windows style, --help prints the same text as /?.
  EXPECT_EQ(start({"--help"}, ArgumentStyle::Windows).output, windows.output);
}

// Each row gives the arguments, the style, and the request, directory and complaint expected from
// readCommandLine alone, with nothing entered or printed.
TEST(CommandLine, ReadsOneDirectoryAndTheOptions) {
  using Request = CommandLine::Request;
  constexpr auto kPosix = ArgumentStyle::Posix;
  constexpr auto kWindows = ArgumentStyle::Windows;
  const std::string unknownBogus = "direvive: unknown option '--bogus' (try --help)";
  const std::string onlyOne = "direvive: only one directory can be scanned at a time";
  struct Case {
    std::vector<std::string> arguments;
    ArgumentStyle style;
    Request request;
    std::optional<std::string> directory;
    std::string complaint;
  };
  // The rows show the order of the rules: the first of an unknown option, --help or --version
  // decides the request, so "--help --bogus" is help while "--bogus --help" is refused, and "a b
  // --version" is still the version; too many directories count only when no such option came
  // first. Under POSIX, "--" ends the options and makes any later argument a directory; under
  // Windows, "--bogus" and "-?" are taken as directories, while "-h" still asks for help.
  const Case cases[] = {
      {{}, kPosix, Request::Scan, std::nullopt, ""},
      {{"photos"}, kPosix, Request::Scan, "photos", ""},
      {{""}, kPosix, Request::Scan, "", ""},  // entered, and refused there
      {{"/?"}, kPosix, Request::Scan, "/?", ""},
      {{"dir\""}, kPosix, Request::Scan, "dir\"", ""},
      {{"--"}, kPosix, Request::Scan, std::nullopt, ""},
      {{"--", "-dir"}, kPosix, Request::Scan, "-dir", ""},
      {{"--", "--help"}, kPosix, Request::Scan, "--help", ""},
      {{"--", "--"}, kPosix, Request::Scan, "--", ""},
      {{"--bogus"}, kPosix, Request::Wrong, std::nullopt, unknownBogus},
      {{"-"}, kPosix, Request::Wrong, std::nullopt, "direvive: unknown option '-' (try --help)"},
      {{"-H"}, kPosix, Request::Wrong, std::nullopt, "direvive: unknown option '-H' (try --help)"},
      {{"--help=1"}, kPosix, Request::Wrong, std::nullopt, "direvive: unknown option '--help=1' (try --help)"},
      {{"dir", "--bogus"}, kPosix, Request::Wrong, std::nullopt, unknownBogus},
      {{"--bogus", "--help"}, kPosix, Request::Wrong, std::nullopt, unknownBogus},
      {{"--help", "--bogus"}, kPosix, Request::Help, std::nullopt, ""},
      {{"a", "b", "--version"}, kPosix, Request::Version, std::nullopt, ""},
      {{"a", "b"}, kPosix, Request::Wrong, std::nullopt, onlyOne},
      {{"a", "--", "b"}, kPosix, Request::Wrong, std::nullopt, onlyOne},
      {{"a", ""}, kPosix, Request::Wrong, std::nullopt, onlyOne},
      {{"--bogus"}, kWindows, Request::Scan, "--bogus", ""},
      {{"--"}, kWindows, Request::Scan, std::nullopt, ""},
      {{"--", "--json"}, kWindows, Request::Scan, "--json", ""},
      {{"-?"}, kWindows, Request::Scan, "-?", ""},
      {{"/dir"}, kWindows, Request::Scan, "/dir", ""},
      // "C:\dir\" as the system's parsing hands it over: the backslash
      // took the closing quote for a character, which stands for it again
      // ("Q:" alone would be the current folder of drive Q).
      {{"C:\\dir\""}, kWindows, Request::Scan, "C:\\dir\\", ""},
      {{"C:\\my dir\""}, kWindows, Request::Scan, "C:\\my dir\\", ""},
      {{"Q:\""}, kWindows, Request::Scan, "Q:\\", ""},
      {{"-h"}, kWindows, Request::Help, std::nullopt, ""},
      {{"a", "b"}, kWindows, Request::Wrong, std::nullopt, onlyOne},
  };
  // Each argument is shown in brackets so an empty one still appears in a failure message.
  for (const Case& c : cases) {
    std::string shown = c.style == kPosix ? "posix:" : "windows:";
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    const CommandLine line = readCommandLine(c.arguments, c.style);
    EXPECT_EQ(line.request, c.request) << shown;
    EXPECT_EQ(line.directory, c.directory) << shown;
    EXPECT_EQ(line.complaint.text(), c.complaint) << shown;
  }
}

TEST(CommandLine, TheDirectoryIsEnteredBeforeTheScanOrRefusedWithStatusTwo) {
  for (ArgumentStyle style : kBoth) {
    const Outcome scan = start({"photos"}, style);
    // No status means the scan should go on, with the named directory entered first.
    EXPECT_EQ(scan.status, std::nullopt);
    EXPECT_EQ(scan.entered, std::vector<std::string>{"photos"});
    EXPECT_EQ(scan.output + scan.errors, "");

    const Outcome here = start({}, style);
    EXPECT_EQ(here.status, std::nullopt);
    // Without a directory argument the current directory is scanned, so nothing is entered.
    EXPECT_TRUE(here.entered.empty());

    for (bool ownWindow : {false, true}) {
      const Outcome refused = start({"photos"}, style, ownWindow, "not a directory");
      EXPECT_EQ(refused.status, 2);
      // A refusal writes only to the error stream, as "direvive: " plus the path and the
      // callback's reason.
      EXPECT_EQ(refused.output, "");
      EXPECT_EQ(refused.errors, "direvive: photos: not a directory\r\n");
      // A refusal still asks to pause unless --no-pause said otherwise.
      EXPECT_EQ(refused.options.pause, true);
      // A window that closes with the process would take the reason along.
      EXPECT_EQ(refused.delays, ownWindow ? std::vector<std::uint32_t>{3135} : std::vector<std::uint32_t>{});

      const Outcome two = start({"a", "b"}, style, ownWindow);
      EXPECT_EQ(two.status, 2);
      // Two directories are refused before either is entered, so the callback never runs.
      EXPECT_TRUE(two.entered.empty()) << "a wrong command line entered a directory";
      EXPECT_EQ(two.output, "");
      EXPECT_EQ(two.errors, "direvive: only one directory can be scanned at a time\r\n");
      // A wrong command line waits exactly as a refused directory does, window for window.
      EXPECT_EQ(two.delays, refused.delays);
    }
  }
}

// Each option alone and in company, before or after the directory; the
// refusals with their words. Options stand anywhere before "--".
TEST(CommandLine, OptionsGiveTheRunItsOptionsOrAreRefused) {
  using Request = CommandLine::Request;
  using Names = RunOptions::Names;
  using Log = RunOptions::Log;
  constexpr auto kPosix = ArgumentStyle::Posix;
  constexpr auto kWindows = ArgumentStyle::Windows;
  struct Case {
    std::vector<std::string> arguments;
    ArgumentStyle style;
    Request request;
    std::string complaint;
    std::function<bool(const RunOptions&)> holds;
    std::optional<std::string> directory = std::nullopt;
  };
  // The options a bare command line gives: pausing, no exit code, no JSON, names asked, log in the
  // start directory, the walk neither held to one file system nor excluding anything.
  const auto defaults = [](const RunOptions& o) {
    return o.pause && !o.exitCode && !o.json && o.names == Names::Asked && o.log == Log::InStart &&
           !o.walk.oneFileSystem && o.walk.excluded.empty();
  };
  // Rows with an empty holds are refusals or help whose options are not checked; a directory is
  // checked only for Scan rows.
  const Case cases[] = {
      {{}, kPosix, Request::Scan, "", defaults},
      {{"--no-pause"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return !o.pause; }},
      {{"--exit-code"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.exitCode; }},
      {{"d", "--json"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.json; }, "d"},
      {{"-x", "d"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.walk.oneFileSystem; }, "d"},
      {{"--one-file-system"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.walk.oneFileSystem; }},
      {{"--full-paths"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.names == Names::Full; }},
      {{"--bare"}, kWindows, Request::Scan, "", [](const RunOptions& o) { return o.names == Names::Bare; }},
      {{"--no-log"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.log == Log::None; }},
      // The next argument, whatever it is; the last --log wins.
      {{"--log", "--json", "--log=b.log", "d"},
       kPosix,
       Request::Scan,
       "",
       [](const RunOptions& o) { return o.log == Log::Named && o.logFile == "b.log" && !o.json; },
       "d"},
      {{"--log", "--"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.logFile == "--"; }},
      {{"--exclude", "*.tmp", "--exclude=[!a]?", "--exclude", "-x"},
       kPosix,
       Request::Scan,
       "",
       [](const RunOptions& o) {
         // After --exclude, "-x" is a pattern, not the option, so the walk stays free to cross
         // file systems.
         return o.walk.excluded == std::vector<std::string>{"*.tmp", "[!a]?", "-x"} && !o.walk.oneFileSystem;
       }},
      {{"--", "--json"}, kPosix, Request::Scan, "", defaults, "--json"},
      {{"--json", "--exit-code", "--no-pause", "-x", "--no-log", "--full-paths", "--exclude", "a"},
       kWindows,
       Request::Scan,
       "",
       [](const RunOptions& o) {
         // The Windows style reads the same long options and -x as POSIX does, though it takes
         // unknown dashed words for directories.
         return o.json && o.exitCode && !o.pause && o.walk.oneFileSystem && o.log == Log::None &&
                o.names == Names::Full && o.walk.excluded.size() == 1;
       }},
      {{"--log"}, kPosix, Request::Wrong, "direvive: --log needs a file name (try --help)", {}},
      {{"--log="}, kWindows, Request::Wrong, "direvive: --log needs a file name (try --help)", {}},
      {{"--exclude"}, kPosix, Request::Wrong, "direvive: --exclude needs a pattern (try --help)", {}},
      {{"--exclude", "a/b"}, kPosix, Request::Wrong, "direvive: --exclude matches names, not paths: 'a/b'", {}},
      {{"--exclude=a\\b"}, kWindows, Request::Wrong, "direvive: --exclude matches names, not paths: 'a\\b'", {}},
      {{"--exclude=a\\b"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.walk.excluded.size() == 1; }},
      {{"--no-log", "d", "--log", "f"},
       kPosix,
       Request::Wrong,
       "direvive: --no-log and --log cannot be used together",
       {}},
      {{"--log=f", "--no-log"}, kWindows, Request::Wrong, "direvive: --log and --no-log cannot be used together", {}},
      {{"--bare", "--full-paths"},
       kPosix,
       Request::Wrong,
       "direvive: --bare and --full-paths cannot be used together",
       {}},
      {{"--json", "--bare"}, kPosix, Request::Wrong, "direvive: --json and --bare cannot be used together", {}},
      // A refusal still hears --no-pause, for a window of its own.
      {{"--exclude=/", "--no-pause"},
       kWindows,
       Request::Wrong,
       "direvive: --exclude matches names, not paths: '/'",
       [](const RunOptions& o) { return !o.pause; }},
      {{"--json", "--help", "--log"}, kPosix, Request::Help, "", {}},
      {{"--log", "--help"}, kPosix, Request::Scan, "", [](const RunOptions& o) { return o.logFile == "--help"; }},
      {{"--bogus", "--no-pause"},
       kPosix,
       Request::Wrong,
       "direvive: unknown option '--bogus' (try --help)",
       [](const RunOptions& o) { return !o.pause; }},
  };
  for (const Case& c : cases) {
    std::string shown = c.style == kPosix ? "posix:" : "windows:";
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    const CommandLine line = readCommandLine(c.arguments, c.style);
    EXPECT_EQ(line.request, c.request) << shown;
    EXPECT_EQ(line.complaint.text(), c.complaint) << shown;
    // The directory field has no meaning for a refused or help request, so only scans compare it.
    if (c.request == Request::Scan) {
      EXPECT_EQ(line.directory, c.directory) << shown;
    }
    // An empty holds means this row's options are not checked.
    if (c.holds) {
      EXPECT_TRUE(c.holds(line.options)) << shown;
    }
  }
}

// A wrong argument is shown as a named place's path is: no byte of it may
// end the line early or forge another one.
TEST(CommandLine, ArgumentsInRefusalsShowTheirLineBreaksEscaped) {
  // The argument carries an escape sequence, a bell, a carriage return and a line feed, laid out
  // like a second error line.
  const std::string forged = "gone\x1b]0;x\a\rdirevive: 0 directories could not be listed\n";
  // Only CR and LF come back escaped, as \x0D and \x0A; the other control bytes pass unchanged.
  const std::string escaped = "gone\x1b]0;x\a\\x0Ddirevive: 0 directories could not be listed\\x0A";
  const Outcome missing = start({forged}, ArgumentStyle::Posix, false, "No such file or directory");
  EXPECT_EQ(missing.errors, "direvive: " + escaped + ": No such file or directory\r\n");
  // The same escaping applies when the argument is quoted as an unknown option.
  const Outcome unknown = start({"-" + forged}, ArgumentStyle::Posix);
  EXPECT_EQ(unknown.errors, "direvive: unknown option '-" + escaped + "' (try --help)\r\n");
  // A pattern refused for holding a separator has its line feed escaped too.
  const Outcome pattern = start({"--exclude", "a/\n"}, ArgumentStyle::Posix);
  EXPECT_EQ(pattern.errors, "direvive: --exclude matches names, not paths: 'a/\\x0A'\r\n");
  // The words for a terminal are the console's; the name reaches it apart.
  FakeConsole console;
  FakeClock clock;
  RunOptions options;
  const std::vector<std::string> arguments = {forged};
  // The callback refuses every path, so the named argument reaches the console's separate name
  // channel.
  answerCommandLine(
      arguments, console, clock, [](const std::string&) { return std::optional<std::string>("x"); }, options,
      ArgumentStyle::Posix);
  // errorNames holds the escaped argument, given to the console apart from the words around it.
  EXPECT_EQ(console.errorNames, std::vector<std::string>{escaped});
}

TEST(CommandLine, NoPauseTakesTheRefusalsPauseAway) {
  // --log lacks its file name, yet --no-pause before it is still read, so the refusal waits for
  // nothing even in a window that closes.
  const Outcome refused = start({"--no-pause", "--log"}, ArgumentStyle::Windows, true);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.delays.empty());
  // Without --no-pause the same refusal in such a window asks the clock for one delay.
  EXPECT_EQ(start({"--log"}, ArgumentStyle::Windows, true).delays, std::vector<std::uint32_t>{3135});
}

}  // namespace
}  // namespace direvive
