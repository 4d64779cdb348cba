#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <string>

#include "platform/system.h"
#include "platform/threads.h"

namespace direvive {
namespace {

#ifndef _WIN32
// No thread to wait for the signals: no control events, and the signals
// are not left blocked, so SIGTERM still ends the process at once.
TEST(ControlEvents, WithoutAThreadToWaitTheSignalsStayOpen) {
  setThreadStartFailures([](unsigned) { return true; });
  std::string whyNot;
  const std::unique_ptr<ControlEvents> events = makeControlEvents(&whyNot);
  setThreadStartFailures({});
  EXPECT_EQ(events, nullptr);
  // The system's words for a start past the thread limit, for the line that
  // ends the run.
  EXPECT_EQ(whyNot, "Resource temporarily unavailable");
  sigset_t blocked;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) EXPECT_FALSE(sigismember(&blocked, signal)) << signal;
}
#endif

}  // namespace
}  // namespace direvive
