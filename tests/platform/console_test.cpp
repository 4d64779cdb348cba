// The real console on a pseudo-terminal standing in for standard input.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace direvive {
namespace {

// Puts a fresh pseudo-terminal on one standard stream for one test.
template <int kStream>
class TerminalOn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_ = ::dup(kStream);
    ASSERT_EQ(::dup2(slave_, kStream), kStream);
  }
  void TearDown() override {
    ::dup2(saved_, kStream);
    ::close(saved_);
    ::close(slave_);
    ::close(master_);
  }

  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

class TerminalInput : public TerminalOn<STDIN_FILENO> {
 protected:
  void SetUp() override {
    TerminalOn::SetUp();
    ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
  }
  bool modeAsFound() {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now.c_lflag == original_.c_lflag;
  }

  termios original_{};
};

// The control-event clean-up restores the terminal from its own thread while
// the main thread may be just about to ask for the answer; the process ends
// right after, so a key mode set then would outlive it.
TEST_F(TerminalInput, KeyPollAfterRestoreLeavesTheModeAlone) {
  const auto console = makeConsole();
  console->restore();
  auto answer = std::async(std::launch::async, [&] { return console->pollKey(); });
  // A short bounded window while the poll must stay blocked on no input.
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(modeAsFound()) << "key mode set after the terminal was restored";
  ASSERT_EQ(::write(master_, "n\n", 2), 2);  // a whole line: the terminal stays canonical
  EXPECT_EQ(answer.get(), "n");
  EXPECT_TRUE(modeAsFound());
}

// Bytes the terminal holds for whoever reads it next: the shell, once the
// run has ended. Whole lines only, as the terminal stays canonical.
int pendingInput(int terminal) {
  int pending = -1;
  ::ioctl(terminal, FIONREAD, &pending);
  return pending;
}

// Waits until the terminal has taken in what was written to its other side
// (the kernel passes it on in its own time); the deadline of a minute only
// keeps a lost write from hanging.
void waitForInput(int terminal, int bytes) {
  for (int tries = 0; tries < 30000 && pendingInput(terminal) < bytes; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls until a deadline of a minute
  }
  ASSERT_GE(pendingInput(terminal), bytes);
}

// "yes" and Enter at the prompt: "y" answers, and "es" with the line end
// must not reach the shell as a command.
TEST_F(TerminalInput, TheAnswerThrowsAwayWhatWasTypedAfterIt) {
  const auto console = makeConsole();
  ASSERT_EQ(::write(master_, "yes\n", 4), 4);
  EXPECT_EQ(console->pollKey(), "y");
  EXPECT_EQ(pendingInput(slave_), 0);
  EXPECT_TRUE(modeAsFound());
}

// Keys typed while the run goes on are thrown away when it ends, however it
// ends; a run that never asked for a key (--help) leaves them to the shell.
TEST_F(TerminalInput, RestoreThrowsAwayKeysTypedOnlyOnceAKeyWasAskedFor) {
  {
    const auto answeringAtOnce = makeConsole();
    ASSERT_EQ(::write(master_, "ls\n", 3), 3);
    waitForInput(slave_, 3);
    answeringAtOnce->restore();
    EXPECT_EQ(pendingInput(slave_), 3) << "keys for the shell thrown away by a run that asked for none";
  }
  ::tcflush(slave_, TCIFLUSH);
  const auto console = makeConsole();
  ASSERT_EQ(::write(master_, "n", 1), 1);
  EXPECT_EQ(console->pollKey(), "n");
  ASSERT_EQ(::write(master_, "ls\n", 3), 3);
  waitForInput(slave_, 3);
  console->restore();
  EXPECT_EQ(pendingInput(slave_), 0);
}

// The real console writing to a pseudo-terminal of a given width, with
// colours and escape sequences whatever the environment the tests run in
// says about them.
class TerminalOutput : public TerminalOn<STDOUT_FILENO> {
 protected:
  void SetUp() override {
    TerminalOn::SetUp();
    for (const char* name : {"TERM", "NO_COLOR"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
  }
  void TearDown() override {
    ::unsetenv("TERM");
    ::unsetenv("NO_COLOR");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    TerminalOn::TearDown();
  }

  void setWidth(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ASSERT_EQ(::ioctl(slave_, TIOCSWINSZ, &size), 0);
  }
  // What the terminal shows on the line the output ends on, for the few
  // controls the progress count uses: backspace, CR and erase to the end.
  std::string lastLineShown() {
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = ::read(master_, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.ends_with("\n")) break;
    }
    raw_ = bytes;
    std::string line;
    std::string previous;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\b') {
        if (cursor > 0) --cursor;
      } else if (c == '\r') {
        cursor = 0;
      } else if (c == '\n') {
        previous = line;
        line.clear();
        cursor = 0;
      } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
        line.resize(cursor);
        i += 2;
      } else {
        if (cursor >= line.size()) line.resize(cursor + 1, ' ');
        line[cursor++] = c;
      }
    }
    return previous;
  }

  // The table's loading line as a run shows it, two counts behind it, on a
  // terminal `columns` wide.
  void loadTableWithCounts(unsigned short columns) {
    setWidth(columns);
    const auto console = makeConsole();
    console->print("Loading file table... ");
    console->showProgress("4096");
    console->showProgress("123456");
    console->endProgress();
    console->printLine("OK");
  }

  // What the terminal was sent, up to `size` bytes; less when no more
  // comes within a second.
  std::string readShown(std::size_t size) {
    std::string bytes;
    char buffer[4096];
    pollfd ready{master_, POLLIN, 0};
    while (bytes.size() < size && ::poll(&ready, 1, 1000) == 1) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

  std::string raw_;  // what the terminal was sent
  std::vector<std::pair<std::string, std::string>> saved_;  // the environment as found
};

// What a run writes to a terminal around the table and a find, as the
// user's environment asks: NO_COLOR (set, not empty) takes the colours
// away; TERM=dumb every escape sequence, the count and the clearing of a
// line included. Names are escaped all the same.
TEST_F(TerminalOutput, TheEnvironmentTakesAwayColoursOrEveryEscape) {
  setWidth(80);
  const std::string full =
      "Loading file table... 4096\b\b\b\b\x1b[KOK\r\r\n"
      "\x1b[97;40m\rEXE: a\\x1B.gif\x1b[0m\x1b[K\r\r\n"
      "\r   \x1b[K\r\r\n";
  const std::string uncoloured =
      "Loading file table... 4096\b\b\b\b\x1b[KOK\r\r\n"
      "\rEXE: a\\x1B.gif\x1b[K\r\r\n"
      "\r   \x1b[K\r\r\n";
  const std::string plain =
      "Loading file table... OK\r\r\n"
      "\rEXE: a\\x1B.gif\r\r\n"
      "\r   \r\r\n";
  struct Case {
    const char* noColour;  // nullptr: not set
    const char* term;
    const std::string& expected;
  };
  const Case cases[] = {
      {nullptr, "xterm", full},   {"", "xterm", full},      {"1", "xterm", uncoloured},
      {nullptr, "dumb", plain},   {"1", "dumb", plain},     {nullptr, nullptr, full},
  };
  for (const Case& c : cases) {
    c.noColour != nullptr ? ::setenv("NO_COLOR", c.noColour, 1) : ::unsetenv("NO_COLOR");
    c.term != nullptr ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    {
      const auto console = makeConsole();
      console->print("Loading file table... ");
      console->showProgress("4096");
      console->endProgress();
      console->printLine("OK");
      console->setColour(15, 0);
      console->printReport("\rEXE: ", "a\x1b.gif");
      console->setColour(7, 0);
      console->printOverLine("\r   ");
    }
    EXPECT_EQ(readShown(c.expected.size()), c.expected)
        << "NO_COLOR " << (c.noColour != nullptr ? c.noColour : "unset") << ", TERM " << (c.term ? c.term : "unset");
  }
}

// The count stands behind the text while the table loads and is gone when
// "OK" comes, which stands where it always stood.
TEST_F(TerminalOutput, ProgressCountIsTakenAwayBeforeOK) {
  loadTableWithCounts(80);
  EXPECT_EQ(lastLineShown(), "Loading file table... OK");
  EXPECT_NE(raw_.find("123456"), std::string::npos) << "the count was never shown";
}

TEST_F(TerminalOutput, NoCountWhereTheLineHasNoRoomForIt) {
  loadTableWithCounts(26);
  EXPECT_EQ(lastLineShown(), "Loading file table... OK");
  // The terminal turns the line feed into CR LF.
  EXPECT_EQ(raw_, "Loading file table... OK\r\r\n") << "a count where it did not fit";
}

}  // namespace
}  // namespace direvive
#endif
