// What the command line asks for: a scan, of the current directory or of
// the one it names, or a short answer (usage, version) printed at once; a
// wrong command line is refused. An answer or a refusal prompts, scans and
// logs nothing.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/scan_driver.h"
#include "detect/shown_name.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace direvive {

// POSIX: an argument that begins with "-" is an option, known or not, and
// "--" ends the options. Windows: "/?" asks for help as the system's own
// tools do, and every argument that is not an option of the tool is a
// directory ("/dir" is a rooted path there); a final double quote, which
// is what the system's parsing leaves of "C:\dir\" (the backslash escapes
// the closing quote), is taken off.
enum class ArgumentStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr ArgumentStyle kArgumentStyle = ArgumentStyle::Windows;
#else
inline constexpr ArgumentStyle kArgumentStyle = ArgumentStyle::Posix;
#endif

inline constexpr int kWrongCommandLineStatus = 2;

struct CommandLine {
  enum class Request { Scan, Help, Version, Wrong };
  Request request = Request::Scan;
  // Scan: the directory to scan as given; none for the current one.
  std::optional<std::string> directory;
  // Wrong: the line for standard error; the argument it shows, if any, is
  // its name, shown as a named place's path is.
  ErrorLine complaint;
  // What the options ask of the run; `pause` also with Wrong.
  RunOptions options;
};

// Options stand anywhere before "--", before or after the directory;
// --log and --exclude take the next argument, whatever it is, or "=VALUE".
// The first --help or --version answers, whatever follows it; before it an
// unknown option, or an option without the value it needs, is refused.
// More than one directory, and options that contradict each other, are
// refused once the whole line is read.
CommandLine readCommandLine(std::span<const std::string> arguments, ArgumentStyle style = kArgumentStyle);

// Makes a directory the current one: nothing when entered, else why not.
using EnterDirectory = std::function<std::optional<std::string>(const std::string& path)>;

// Everything the command line asks for before a scan: answers help and
// version (status 0), refuses a wrong command line or a directory that
// cannot be entered (status 2; where the window closes with the process,
// after the closing pause, so the reason can be read), or enters the
// directory to scan. The exit status when the run ends here; nothing when
// the scan is to start, with `options` as the command line asks.
std::optional<int> answerCommandLine(std::span<const std::string> arguments, Console& console, Clock& clock,
                                     const EnterDirectory& enterDirectory, RunOptions& options,
                                     ArgumentStyle style = kArgumentStyle);

}  // namespace direvive
