// What the command line asks for: a scan, or a short answer (usage, version)
// printed at once, with no prompt, no scan, no log and no closing pause.
#pragma once

#include <span>
#include <string>

#include "platform/console.h"

namespace direvive {

// "/?" asks for help only on Windows, where it is the usual switch; on POSIX
// it is a path like any other and stays ignored.
enum class SlashHelp { Accepted, Ignored };

#ifdef _WIN32
inline constexpr SlashHelp kSlashHelp = SlashHelp::Accepted;
#else
inline constexpr SlashHelp kSlashHelp = SlashHelp::Ignored;
#endif

// Answers a help or version request through the console and returns true;
// returns false, having printed nothing, when the run should scan. Only the
// first argument (after the program name) is looked at: any other first
// argument is ignored, as the tool always has.
bool answerCommandLine(std::span<const std::string> arguments, Console& console,
                       SlashHelp slashHelp = kSlashHelp);

}  // namespace direvive
