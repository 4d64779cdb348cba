/*
 * Builds the argument list from the wide Windows command line, converted to UTF-8; argc and argv
 * are ignored.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/system.h"
#include "platform/text_win32.h"

namespace direvive {

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // When the command line cannot be split, the run gets no arguments at all.
  if (wide == nullptr) return arguments;
  // Index 0 is the program itself and is skipped.
  for (int i = 1; i < count; ++i) {
    std::string utf8;
    win32::toUtf8(wide[i], utf8);
    arguments.push_back(std::move(utf8));
  }
  LocalFree(wide);
  return arguments;
}

}  // namespace direvive
