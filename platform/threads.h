// Starting the run's helper threads: each with a small stack of its own,
// and none that anybody must join.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace direvive {

// Starts `work` on a new, detached thread. False when the system could not
// start one (no memory, a thread limit): the caller goes on with fewer
// threads, never with an error. Whatever `work` throws ends with it. With
// `error`, a failed start leaves the system's code for it there (an errno
// value on POSIX, GetLastError's on Windows).
bool startThread(std::function<void()> work, int* error = nullptr);

// The workers of a pool that nobody joins, counted under the pool's own
// mutex: how many run, and how many of them are busy off the lock. The
// pool's end waits for the idle ones only; a busy one (stuck in a dead
// mount, say) owns what it touches and ends by itself.
struct Crew {
  unsigned running = 0;
  unsigned busy = 0;
  std::condition_variable left;

  // Starts `work` as one more of the crew; `owner` keeps the pool's state
  // (this crew and `mutex` among it) alive until the worker has left.
  // False when no thread could be had.
  bool start(std::mutex& mutex, std::shared_ptr<void> owner, std::function<void()> work) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    const bool started = startThread([this, &mutex, owner = std::move(owner), work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // Only the waits can throw here, and a worker that cannot wait ends.
      }
      std::lock_guard lock(mutex);
      --running;
      left.notify_all();
    });
    if (!started) {
      std::lock_guard lock(mutex);
      --running;
    }
    return started;
  }

  // Under the pool's lock, once the pool has told its workers to stop.
  void waitForTheIdle(std::unique_lock<std::mutex>& lock) {
    left.wait(lock, [this] { return running == busy; });
  }
};

// For tests: called before each thread is started, with how many were
// started before it; true makes that start fail as the system's would.
// Empty: every start is tried.
void setThreadStartFailures(std::function<bool(unsigned started)> fails);

}  // namespace direvive
