#include <signal.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/system.h"
#include "platform/threads.h"

namespace direvive {
namespace {

// The console events as signals: SIGHUP is the window closed, SIGINT
// Ctrl+C, SIGQUIT Ctrl+Break, SIGTERM log-off and shut-down. Every other
// signal that ends the process when nobody catches it ends the run just as
// surely (a timer's, a CPU limit's, one sent by another program), so it
// gets the same clean-up. The synchronous faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGABRT, SIGSYS) are left alone: they arrive on the
// thread that caused them and cannot wait for another.
sigset_t controlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&signals, number);
#ifdef SIGVTALRM
  sigaddset(&signals, SIGVTALRM);
#endif
#ifdef SIGPROF
  sigaddset(&signals, SIGPROF);
#endif
#ifdef SIGXCPU
  sigaddset(&signals, SIGXCPU);
#endif
#ifdef SIGIO
  sigaddset(&signals, SIGIO);
#endif
#ifdef SIGPOLL
  sigaddset(&signals, SIGPOLL);
#endif
#ifdef SIGPWR
  sigaddset(&signals, SIGPWR);
#endif
#ifdef SIGSTKFLT
  sigaddset(&signals, SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  // As the C library counts them: glibc's SIGRTMIN already leaves out the
  // signals its threads use, which must never be blocked.
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&signals, number);
#endif
  return signals;
}

// One thread waits for the signals, which every other thread keeps
// blocked, so the clean-up runs as ordinary code and may take locks.
class PosixControlEvents final : public ControlEvents {
 public:
  PosixControlEvents() {
    // Output to a closed pipe then fails quietly and the scan goes on.
    ::signal(SIGPIPE, SIG_IGN);
    // A log grown past the file size limit (ulimit -f) then fails its write
    // like a full disk, instead of ending the run with a torn record.
    ::signal(SIGXFSZ, SIG_IGN);
    const sigset_t signals = controlSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }

  // False when no thread waits for the signals: they are unblocked again,
  // so the process is not left deaf to them.
  bool start(int& error) {
    if (startThread([this] { wait(); }, &error)) return true;
    const sigset_t signals = controlSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return false;
  }

  // The waiting thread is never stopped: it may still be blocked in
  // sigwait when the process exits, which is harmless, but it must never
  // outlive this object while running a clean-up, and main keeps this
  // object alive to the end.
  void setCleanUp(std::function<void()> cleanUp) override {
    std::lock_guard lock(mutex_);
    cleanUp_ = std::move(cleanUp);
  }

 private:
  void wait() {
    const sigset_t signals = controlSignals();
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    handle(received);
  }

  // Runs the clean-up, then gives the signal its default action, which
  // ends the process as if nothing had caught it. The lock stays held so
  // the clean-up cannot be removed or run twice meanwhile.
  void handle(int received) {
    mutex_.lock();
    if (cleanUp_) cleanUp_();
    ::signal(received, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, received);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(received);
    // Every one of these signals ends the process by default; should one
    // not, the lock stays held all the same.
  }

  std::mutex mutex_;  // guards cleanUp_, and is held while it runs
  std::function<void()> cleanUp_;
};

}  // namespace

std::unique_ptr<ControlEvents> makeControlEvents(std::string* whyNot) {
  auto events = std::make_unique<PosixControlEvents>();
  int error = 0;
  if (events->start(error)) return events;
  // No other thread exists to share strerror's buffer.
  if (whyNot != nullptr) *whyNot = std::strerror(error);
  return nullptr;
}

}  // namespace direvive
