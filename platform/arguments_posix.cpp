/*
 * Gives the program's arguments as passed in, without argv[0], the program's own name.
 */
#include "platform/system.h"

namespace direvive {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace direvive
