#include <pthread.h>
#include <signal.h>

#include <functional>
#include <mutex>

#include "platform/system.h"

namespace direvive {
namespace {

// The console events as signals: SIGHUP is the window closed, SIGINT
// Ctrl+C, SIGQUIT Ctrl+Break, SIGTERM log-off and shut-down.
sigset_t controlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGTERM);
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
    pthread_t waiter;
    if (::pthread_create(&waiter, nullptr, &PosixControlEvents::wait, this) == 0) ::pthread_detach(waiter);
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
  static void* wait(void* self) {
    const sigset_t signals = controlSignals();
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    static_cast<PosixControlEvents*>(self)->handle(received);
    return nullptr;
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
    // A default action that does not end the process cannot happen for
    // these signals; leave the lock held all the same.
  }

  std::mutex mutex_;  // guards cleanUp_, and is held while it runs
  std::function<void()> cleanUp_;
};

}  // namespace

std::unique_ptr<ControlEvents> makeControlEvents() { return std::make_unique<PosixControlEvents>(); }

}  // namespace direvive
