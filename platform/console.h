// The console a run talks to: text out, one colour, the answer key, and
// putting the terminal back as the run found it.
#pragma once

#include <string>
#include <string_view>

namespace direvive {

struct Console {
  virtual ~Console() = default;

  // The bytes as they are: no line end, no flush.
  virtual void print(std::string_view text) = 0;
  // The text and CR LF in a single write, then flushed.
  virtual void printLine(std::string_view text) = 0;
  // A line that overwrites what stands on the current line (it begins with
  // CR): as printLine, and on a terminal the rest of the line is cleared,
  // in the terminal's own colours.
  virtual void printOverLine(std::string_view text) = 0;
  // A report line, written over the current line like printOverLine: `lead`
  // as it is, then `name` shown so that it cannot act on a terminal (no byte
  // of it moves the cursor, erases, recolours or starts a line). Elsewhere
  // the name's bytes go out as they are.
  virtual void printReport(std::string_view lead, std::string_view name) = 0;
  // The question the key poll answers: as print, and when the output is
  // redirected while the answer comes from a terminal, on that terminal
  // too, so the user sees what is asked.
  virtual void printPrompt(std::string_view text) = 0;
  // On a terminal only, and only where the line has room for it: `count`
  // after what the current line holds, the cursor staying where it was, so
  // the next call or endProgress takes it away again. Elsewhere nothing.
  virtual void showProgress(std::string_view count) = 0;
  virtual void endProgress() = 0;
  // Console colour numbers (0 black, 7 light grey, 15 bright white); a value
  // of 16 or more leaves the colour unchanged. Light grey on black stands
  // for the console's own colours as they were at the start.
  virtual void setColour(int foreground, int background) = 0;
  // One character of the answer, or "" when what arrived does not answer
  // (a modifier, arrow or function key, a NUL byte). Waits for input rather
  // than returning "" at once, so a caller that loops does not spin. Once
  // a key answers, the rest of what was typed on a terminal is thrown away.
  virtual std::string pollKey() = 0;
  // A line on the error stream, for what the user must know of a run. Lines
  // there end in the system's own line end (LF on POSIX).
  virtual void printError(std::string_view text) = 0;
  // A line on the error stream that names a place: `lead`, `name`, `tail`.
  // On a terminal the name is shown as a report line shows it, so that no
  // byte of it acts there; elsewhere its bytes go out as they are.
  virtual void printErrorNaming(std::string_view lead, std::string_view name, std::string_view tail) = 0;
  // Terminal mode and colours back to what they were at the start; once a
  // key has been asked for, whatever was typed since is thrown away, so
  // that no key meant for the run reaches the shell after it. Safe to call
  // from the control-event thread and more than once.
  virtual void restore() = 0;
  // The system's words for the first write to standard output that did not
  // get out (a standard output closed at the start counts); empty while
  // every write got out.
  virtual std::string outputTrouble() = 0;
  // Whether the window shows this process alone and closes when it ends (a
  // double click, a folder dropped on the program), taking the last lines
  // with it. Never on POSIX, where the terminal outlives the program.
  virtual bool windowClosesAtExit() = 0;
};

}  // namespace direvive
