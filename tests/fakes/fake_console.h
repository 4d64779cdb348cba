// An in-memory console: records every byte, colour change and restore, and
// answers the key poll from a script.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"

namespace direvive::testing {

class FakeConsole final : public Console {
 public:
  void print(std::string_view text) override;
  void printLine(std::string_view text) override;
  // Written like printLine(lead + name); the names are kept apart as well.
  void printReport(std::string_view lead, std::string_view name) override;
  void printOverLine(std::string_view text) override;
  void printPrompt(std::string_view text) override;
  // Recorded in `progress`, endProgress as "end"; nothing is written.
  void showProgress(std::string_view count) override;
  void endProgress() override;
  void setColour(int foreground, int background) override;
  std::string pollKey() override;
  void printError(std::string_view text) override;
  // Written like printError(lead + name + tail); the names are kept apart.
  void printErrorNaming(std::string_view lead, std::string_view name, std::string_view tail) override;
  void restore() override;
  bool windowClosesAtExit() override { return windowClosesAtExitAnswer; }
  std::string outputTrouble() override { return outputTroubleAnswer; }

  // What the poll returns, one entry per call; "" stands for a key that
  // does not answer. Running out fails the test.
  std::deque<std::string> keys;
  int polls = 0;
  // The bytes written, CR LF included, as a redirected output would hold them.
  std::string output;
  // The same with every colour change marked as "{fg/bg}" where it happened.
  std::string transcript;
  std::string errors;
  std::vector<std::string> reportedNames;
  std::vector<std::string> errorNames;
  std::vector<std::string> progress;
  int restores = 0;
  bool windowClosesAtExitAnswer = false;
  // What outputTrouble() says.
  std::string outputTroubleAnswer;
  // Runs after each printLine, so a test can act between a line and what follows it.
  std::function<void(std::string_view line)> afterPrintLine;
};

}  // namespace direvive::testing
