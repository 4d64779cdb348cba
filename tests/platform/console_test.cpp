// The real console on a pseudo-terminal standing in for standard input.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <string>

#include "platform/system.h"

namespace direvive {
namespace {

// Puts a fresh pseudo-terminal on standard input for one test.
class TerminalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
    savedInput_ = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
  }
  void TearDown() override {
    ::dup2(savedInput_, STDIN_FILENO);
    ::close(savedInput_);
    ::close(slave_);
    ::close(master_);
  }
  bool modeAsFound() {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now.c_lflag == original_.c_lflag;
  }

  int master_ = -1;
  int slave_ = -1;
  int savedInput_ = -1;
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

}  // namespace
}  // namespace direvive
#endif
