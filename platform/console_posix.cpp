#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/patient_mutex.h"
#include "platform/system.h"
#include "platform/terminal_text.h"

namespace direvive {
namespace {

// After an escape byte, how long to wait for the rest of a key's sequence
// before taking it for the Escape key alone.
constexpr int kEscapeSequenceWaitMs = 50;
constexpr int kRestorePatienceMs = 200;

// Writes everything, through partial writes and interruptions. A closed
// pipe or any other failure ends the attempt: the scan goes on, and the
// error is answered (0 when all got out).
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output left non-blocking by whoever started us: wait, don't drop.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
    } else {
      // A write that takes nothing without an error is a full device all
      // the same.
      return written < 0 ? errno : ENOSPC;
    }
  }
  return 0;
}

// The Windows console colours 0-7 are blue, green, red bits in that order;
// ANSI numbers them red, green, blue.
int ansiColour(int consoleColour) {
  static constexpr int kAnsiOrder[] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kAnsiOrder[consoleColour & 7];
}

// strerror_r comes in two shapes; either way the words end up here.
[[maybe_unused]] const char* errorWords(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* errorWords(const char* result, const char*) { return result; }

enum class Wait { Forever, Briefly };

// What the user's environment lets the run write to a terminal.
// NO_COLOR (set, not empty) takes the colours away; TERM=dumb names a
// terminal that acts on no escape sequence at all, so none is written:
// the progress count and the clearing of a line go too, and progress
// marks may then stay after a short report line.
enum class Colours { Shown, Off };
enum class Escapes { Written, Off };

class PosixConsole final : public Console {
 public:
  PosixConsole(Colours colours, Escapes escapes, bool outputClosed)
      : outputError_(outputClosed ? EBADF : 0),
        outputIsTerminal_(::isatty(STDOUT_FILENO) == 1),
        inputIsTerminal_(::isatty(STDIN_FILENO) == 1),
        escapes_(outputIsTerminal_ && escapes == Escapes::Written),
        colours_(escapes_ && colours == Colours::Shown) {}
  ~PosixConsole() override { restore(); }

  // Text goes out from the main thread only; no lock is held while a write
  // may block, so the clean-up is never stuck behind an output nobody reads.
  void print(std::string_view text) override {
    writeOut(text);
    const std::size_t lineStart = text.find_last_of("\r\n");
    column_ = lineStart == std::string_view::npos ? column_ + text.size() : text.size() - lineStart - 1;
  }

  void printLine(std::string_view text) override {
    line_.assign(text);
    line_ += "\r\n";
    writeOut(line_);
    column_ = 0;
  }

  void printOverLine(std::string_view text) override {
    line_.assign(text);
    endOverLine();
  }

  // Only a terminal acts on what a name holds; a file or pipe gets the
  // name's bytes.
  void printReport(std::string_view lead, std::string_view name) override {
    line_.assign(lead);
    if (outputIsTerminal_) {
      escapeForTerminal(name, shown_);
      line_ += shown_;
    } else {
      line_ += name;
    }
    endOverLine();
  }

  void printPrompt(std::string_view text) override {
    print(text);
    if (outputIsTerminal_ || !inputIsTerminal_) return;
    // The screen goes to a file, but a person at the terminal answers.
    terminal_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal_ >= 0) writeAll(terminal_, text);
  }

  // The count, then as many backspaces: the cursor stays behind the text
  // before it, so the next count or "OK" is written over it.
  void showProgress(std::string_view count) override {
    if (!escapes_) return;
    winsize size{};
    const bool fits = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && column_ + count.size() < size.ws_col;
    line_.assign(progressShown_ ? "\x1b[K" : "");
    progressShown_ = fits;
    if (fits) {
      line_ += count;
      line_.append(count.size(), '\b');
    }
    if (!line_.empty()) writeOut(line_);
  }

  void endProgress() override {
    if (progressShown_) writeOut("\x1b[K");
    progressShown_ = false;
  }

  // The terminal's own colours stand for light grey on black, so only what
  // stands out is coloured.
  void setColour(int foreground, int background) override {
    if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16) return;
    std::lock_guard lock(mutex_);
    if (!colours_ || restored_) return;
    if (foreground == kOwnForeground && background == kOwnBackground) {
      if (coloured_) writeOut(kOwnColours);
      coloured_ = false;
      return;
    }
    std::string sequence = "\x1b[";
    sequence += std::to_string((foreground & 8 ? 90 : 30) + ansiColour(foreground));
    sequence += ';';
    sequence += std::to_string((background & 8 ? 100 : 40) + ansiColour(background));
    sequence += 'm';
    writeOut(sequence);
    coloured_ = true;
  }

  std::string pollKey() override {
    keyAsked_ = true;
    std::string answer = inputIsTerminal_ ? readTerminalAnswer() : readPipedKey();
    if (!answer.empty() && terminal_ >= 0) {
      writeAll(terminal_, "\r\n");
      ::close(terminal_);
      terminal_ = -1;
    }
    return answer;
  }

  // Standard error is read by people and line tools: LF alone, as every
  // POSIX tool ends its lines there.
  void printError(std::string_view text) override {
    std::string line(text);
    line += '\n';
    writeAll(STDERR_FILENO, line);
  }

  void printErrorNaming(std::string_view lead, std::string_view name, std::string_view tail) override {
    writeAll(STDERR_FILENO, errorLineNaming(lead, name, tail, ::isatty(STDERR_FILENO) == 1, "\n"));
  }

  std::string outputTrouble() override {
    const int error = outputError_.load();
    return error == 0 ? std::string() : systemWords(error);
  }

  // After this no colour is set again: the process is about to end and the
  // terminal must stay as restored. A terminal whose output is stopped
  // (Ctrl+S) cannot take the reset; the end of the run must not wait on it.
  void restore() override {
    restored_ = true;
    discardTypedAhead();
    if (!mutex_.tryLockWithin(std::chrono::milliseconds(kRestorePatienceMs))) return;
    std::unique_lock lock(mutex_, std::adopt_lock);
    if (keyModeSet_) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode_);
      keyModeSet_ = false;
    }
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    if (coloured_ && ::poll(&ready, 1, kRestorePatienceMs) == 1) {
      writeOut(kOwnColours);
      coloured_ = false;
    }
  }

  bool windowClosesAtExit() override { return false; }

 private:
  static constexpr int kOwnForeground = 7;
  static constexpr int kOwnBackground = 0;
  static constexpr std::string_view kOwnColours = "\x1b[0m";

  // Only the first failure is kept: the rest follow from it.
  void writeOut(std::string_view bytes) {
    const int error = writeAll(STDOUT_FILENO, bytes);
    int none = 0;
    if (error != 0) outputError_.compare_exchange_strong(none, error);
  }

  static std::string systemWords(int error) {
    char buffer[256] = "";
    return errorWords(::strerror_r(error, buffer, sizeof buffer), buffer);
  }

  std::string readTerminalAnswer() {
    enterKeyMode();
    std::string answer = readTerminalKey();
    if (!answer.empty()) {
      leaveKeyMode();
      discardTypedAhead();
    }
    return answer;
  }

  // Only what a run that asked for a key could have caused: keys typed
  // ahead of a short answer (--help) are meant for the shell and stay.
  // Input from a file or pipe is never touched.
  void discardTypedAhead() {
    if (keyAsked_ && inputIsTerminal_) ::tcflush(STDIN_FILENO, TCIFLUSH);
  }

  // On a terminal the rest of the line goes, in the terminal's own colours
  // so that no bar of another colour is painted across it.
  void endOverLine() {
    if (escapes_) {
      std::lock_guard lock(mutex_);
      if (coloured_) line_ += kOwnColours;
      coloured_ = false;
      line_ += "\x1b[K";
    }
    line_ += "\r\n";
    writeOut(line_);
    column_ = 0;
  }

  // Piped or redirected input: the first byte answers, NUL bytes are
  // skipped, and the end of input answers "y" so unattended runs finish.
  static std::string readPipedKey() {
    char byte = 0;
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
      if (got == 1) return byte == '\0' ? std::string() : std::string(1, byte);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return "y";
    }
  }

  // Keys one at a time, without echo. Typed-ahead keys stay pending, so
  // the mode changes without flushing input.
  // Never after restore(): the process is ending and would leave it set.
  void enterKeyMode() {
    std::lock_guard lock(mutex_);
    if (restored_ || keyModeSet_ || ::tcgetattr(STDIN_FILENO, &savedMode_) != 0) return;
    termios keys = savedMode_;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) keyModeSet_ = true;
  }

  void leaveKeyMode() {
    std::lock_guard lock(mutex_);
    if (!keyModeSet_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode_);
    keyModeSet_ = false;
  }

  // -1 at the end of input or on failure, -2 when a brief wait ran out.
  static int readByte(Wait wait) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    for (;;) {
      const int polled = ::poll(&ready, 1, wait == Wait::Forever ? -1 : kEscapeSequenceWaitMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return -1;
      if (polled == 0) return -2;
      unsigned char byte = 0;
      const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
      if (got == 1) return byte;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return -1;
    }
  }

  // Arrow and function keys arrive as escape sequences; like Shift or Ctrl
  // alone they do not answer. The Escape key alone does.
  static std::string readTerminalKey() {
    const int first = readByte(Wait::Forever);
    if (first == -1) return "y";
    if (first == 0) return "";
    if (first != 0x1b) return std::string(1, static_cast<char>(first));
    const int second = readByte(Wait::Briefly);
    if (second == -2) return std::string(1, '\x1b');
    if (second == '[') {
      // Control sequence: parameters until a final byte from @ to ~.
      for (int byte = readByte(Wait::Briefly); byte >= 0 && !(byte >= 0x40 && byte <= 0x7e);
           byte = readByte(Wait::Briefly)) {
      }
    } else if (second == 'O') {
      readByte(Wait::Briefly);
    }
    return "";
  }

  // Written from the main thread and the clean-up's.
  std::atomic<int> outputError_;
  const bool outputIsTerminal_;
  const bool inputIsTerminal_;
  const bool escapes_;  // on a terminal that acts on them
  const bool colours_;
  std::atomic<bool> keyAsked_{false};
  // Guards the terminal's mode and colour state: the control-event clean-up
  // restores them from its own thread.
  PatientMutex mutex_;
  termios savedMode_{};
  bool keyModeSet_ = false;
  bool coloured_ = false;  // a colour other than the terminal's own is set
  std::atomic<bool> restored_{false};
  std::string line_;
  std::string shown_;
  std::size_t column_ = 0;  // bytes written since the line began
  bool progressShown_ = false;
  int terminal_ = -1;       // the terminal the prompt was also shown on
};

// A standard stream closed by whoever started us would hand its number to
// the next file opened, the finding log among them, and the screen would be
// written into that file. /dev/null takes the number instead; where there
// is none (an empty /dev in a container), a descriptor of "/" does, to
// which every write fails as it would to a closed stream.
// Answers whether standard output was closed.
bool occupyClosedStandardStreams() {
  bool outputClosed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) outputClosed = true;
    int opened = ::open("/dev/null", O_RDWR);
#ifdef O_PATH
    if (opened < 0) opened = ::open("/", O_PATH);
#else
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
#endif
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return outputClosed;
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// Before the file system opens anything.
std::unique_ptr<Console> makeConsole() {
  const bool outputClosed = occupyClosedStandardStreams();
  const bool noColour = !environment("NO_COLOR").empty();
  const bool dumb = environment("TERM") == "dumb";
  return std::make_unique<PosixConsole>(noColour ? Colours::Off : Colours::Shown,
                                        dumb ? Escapes::Off : Escapes::Written, outputClosed);
}

}  // namespace direvive
