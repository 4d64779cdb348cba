#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_console.h"

namespace direvive {
namespace {

using testing::FakeConsole;

struct Outcome {
  bool answered;
  std::string output;
};

Outcome answer(std::vector<std::string> arguments, SlashHelp slashHelp) {
  FakeConsole console;
  const bool answered = answerCommandLine(arguments, console, slashHelp);
  EXPECT_EQ(console.errors, "");
  EXPECT_EQ(console.polls, 0);
  return {answered, console.output};
}

TEST(CommandLine, VersionIsOneLineWithCrLf) {
  for (SlashHelp slash : {SlashHelp::Accepted, SlashHelp::Ignored}) {
    const Outcome outcome = answer({"--version"}, slash);
    EXPECT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.output, "Direvive v1.11\r\n");
  }
}

TEST(CommandLine, HelpNamesThePromptTheLogAndTheManual) {
  const Outcome help = answer({"--help"}, SlashHelp::Ignored);
  ASSERT_TRUE(help.answered);
  EXPECT_TRUE(help.output.starts_with(
      "Direvive v1.11\r\n"
      "Disguised executable finder  -  scans every file below the current directory\r\n\r\n"));
  for (const char* part : {"Bare filenames (y/n): ", "Direvive.log", "man direvive", "--version"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(help.output.ends_with("The manual page: man direvive\r\n"));
  // Every line ends in CR LF: no bare LF anywhere.
  for (std::size_t at = help.output.find('\n'); at != std::string::npos; at = help.output.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(help.output[at - 1], '\r') << "at byte " << at;
  }
  EXPECT_EQ(help.output.find("/?"), std::string::npos);

  EXPECT_EQ(answer({"-h"}, SlashHelp::Ignored).output, help.output);
  // Windows names its own switch in the same text.
  const Outcome windows = answer({"/?"}, SlashHelp::Accepted);
  EXPECT_TRUE(windows.answered);
  EXPECT_NE(windows.output.find("  /?"), std::string::npos);
  EXPECT_EQ(answer({"--help"}, SlashHelp::Accepted).output, windows.output);
}

TEST(CommandLine, EverythingElseScansAndPrintsNothing) {
  const std::vector<std::vector<std::string>> scans = {
      {},
      {"--bogus"},
      {"/?"},  // a path on POSIX
      {"-H"},
      {"--help=1"},
      {"--Version"},
      {"-v"},
      {""},
      {"x", "--help"},  // only the first argument counts
      {"dir", "--version"},
  };
  for (const auto& arguments : scans) {
    const Outcome outcome = answer(arguments, SlashHelp::Ignored);
    EXPECT_FALSE(outcome.answered) << (arguments.empty() ? "(none)" : arguments.front());
    EXPECT_EQ(outcome.output, "");
  }
  EXPECT_TRUE(answer({"--help", "x"}, SlashHelp::Ignored).answered);
  EXPECT_FALSE(answer({"-?"}, SlashHelp::Accepted).answered);
}

}  // namespace
}  // namespace direvive
