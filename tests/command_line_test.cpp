#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"

namespace direvive {
namespace {

using testing::FakeClock;
using testing::FakeConsole;

constexpr ArgumentStyle kBoth[] = {ArgumentStyle::Posix, ArgumentStyle::Windows};

// One start of the program: what it printed, where it went, how it ended.
struct Outcome {
  std::optional<int> status;
  std::string output;
  std::string errors;
  std::vector<std::string> entered;
  std::vector<std::uint32_t> delays;
};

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
      style);
  EXPECT_EQ(console.polls, 0);
  outcome.output = console.output;
  outcome.errors = console.errors;
  outcome.delays = clock.delays;
  return outcome;
}

TEST(CommandLine, VersionIsOneLineWithCrLf) {
  for (ArgumentStyle style : kBoth) {
    const Outcome outcome = start({"--version"}, style);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "Direvive v1.11\r\n");
    EXPECT_EQ(outcome.errors, "");
  }
}

TEST(CommandLine, HelpNamesTheDirectoryThePromptTheLogAndWhereToReadMore) {
  const Outcome help = start({"--help"}, ArgumentStyle::Posix, true);
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with(
      "Direvive v1.11\r\n"
      "Disguised executable finder  -  scans every file below the current directory\r\n\r\n"
      "Usage: direvive [DIR | --help | --version]\r\n"));
  for (const char* part : {"Bare filenames (y/n): ", "Direvive.log", "--version",
                           "\r\nDIR is the directory to scan (the current directory when none is given).\r\n"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(help.output.ends_with("\r\n\r\nThe manual page: man direvive\r\n"));
  EXPECT_EQ(help.output.find("ignored"), std::string::npos);
  // Every line ends in CR LF: no bare LF anywhere.
  for (std::size_t at = help.output.find('\n'); at != std::string::npos; at = help.output.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(help.output[at - 1], '\r') << "at byte " << at;
  }
  EXPECT_EQ(help.output.find("/?"), std::string::npos);
  EXPECT_EQ(help.errors, "");
  EXPECT_TRUE(help.delays.empty()) << "an answer waits for nothing, even in a window of its own";
  EXPECT_EQ(start({"-h"}, ArgumentStyle::Posix).output, help.output);

  // Windows names its own switch, its own shells' commands and the README
  // beside the .exe, and nothing of a POSIX shell.
  const Outcome windows = start({"/?"}, ArgumentStyle::Windows);
  EXPECT_EQ(windows.status, 0);
  EXPECT_NE(windows.output.find("  /?           the same as --help\r\n"), std::string::npos);
  EXPECT_TRUE(windows.output.ends_with("\r\n\r\nRead README.txt beside direvive.exe.\r\n"));
  for (const char* part : {"\"direvive.exe < NUL\"", "findstr /b \"EXE:\" Direvive.log"}) {
    EXPECT_NE(windows.output.find(part), std::string::npos) << part;
  }
  for (const char* part : {"man direvive", "/dev/null", "echo n | direvive\""}) {
    EXPECT_EQ(windows.output.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(start({"--help"}, ArgumentStyle::Windows).output, windows.output);
}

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
      {{"--"}, kWindows, Request::Scan, "--", ""},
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
  for (const Case& c : cases) {
    std::string shown = c.style == kPosix ? "posix:" : "windows:";
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    const CommandLine line = readCommandLine(c.arguments, c.style);
    EXPECT_EQ(line.request, c.request) << shown;
    EXPECT_EQ(line.directory, c.directory) << shown;
    EXPECT_EQ(line.complaint, c.complaint) << shown;
  }
}

TEST(CommandLine, TheDirectoryIsEnteredBeforeTheScanOrRefusedWithStatusTwo) {
  for (ArgumentStyle style : kBoth) {
    const Outcome scan = start({"photos"}, style);
    EXPECT_EQ(scan.status, std::nullopt);
    EXPECT_EQ(scan.entered, std::vector<std::string>{"photos"});
    EXPECT_EQ(scan.output + scan.errors, "");

    const Outcome here = start({}, style);
    EXPECT_EQ(here.status, std::nullopt);
    EXPECT_TRUE(here.entered.empty());

    for (bool ownWindow : {false, true}) {
      const Outcome refused = start({"photos"}, style, ownWindow, "not a directory");
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.output, "");
      EXPECT_EQ(refused.errors, "direvive: photos: not a directory\r\n");
      // A window that closes with the process would take the reason along.
      EXPECT_EQ(refused.delays, ownWindow ? std::vector<std::uint32_t>{3135} : std::vector<std::uint32_t>{});

      const Outcome two = start({"a", "b"}, style, ownWindow);
      EXPECT_EQ(two.status, 2);
      EXPECT_TRUE(two.entered.empty()) << "a wrong command line entered a directory";
      EXPECT_EQ(two.output, "");
      EXPECT_EQ(two.errors, "direvive: only one directory can be scanned at a time\r\n");
      EXPECT_EQ(two.delays, refused.delays);
    }
  }
}

}  // namespace
}  // namespace direvive
