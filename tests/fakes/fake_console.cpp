/*
 * Records console traffic for tests instead of writing it. Every printed byte goes to both
 * `output` and `transcript`, while colour changes are marked only in `transcript`. Errors collect
 * in their own buffer, and reports and named errors also keep their names in lists. pollKey hands
 * out the scripted keys in order.
 */
#include "tests/fakes/fake_console.h"

#include <gtest/gtest.h>

namespace direvive::testing {

void FakeConsole::print(std::string_view text) {
  output += text;
  transcript += text;
}

void FakeConsole::printLine(std::string_view text) {
  print(text);
  print("\r\n");
  // The hook runs after the CR LF, so the finished line is already in `output` when it fires.
  if (afterPrintLine) afterPrintLine(text);
}

void FakeConsole::printOverLine(std::string_view text) { printLine(text); }

void FakeConsole::printPrompt(std::string_view text) { print(text); }

void FakeConsole::showProgress(std::string_view count) { progress.emplace_back(count); }

void FakeConsole::endProgress() { progress.emplace_back("end"); }

void FakeConsole::printReport(std::string_view lead, std::string_view name) {
  reportedNames.emplace_back(name);
  std::string line(lead);
  line += name;
  printLine(line);
}

void FakeConsole::setColour(int foreground, int background) {
  transcript += '{';
  transcript += std::to_string(foreground);
  transcript += '/';
  transcript += std::to_string(background);
  transcript += '}';
}

std::string FakeConsole::pollKey() {
  ++polls;
  if (keys.empty()) {
    // After marking the test failed it answers "y", so the code under test keeps going.
    ADD_FAILURE() << "the key poll was called more often than the test scripted";
    return "y";
  }
  std::string key = keys.front();
  keys.pop_front();
  return key;
}

void FakeConsole::printError(std::string_view text) {
  errors += text;
  errors += "\r\n";
}

void FakeConsole::printErrorNaming(std::string_view lead, std::string_view name, std::string_view tail) {
  errorNames.emplace_back(name);
  printError(std::string(lead) + std::string(name) + std::string(tail));
}

void FakeConsole::restore() { ++restores; }

}  // namespace direvive::testing
