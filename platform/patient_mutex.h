// The one bounded wait of the clean-up path. A control event's clean-up
// runs while the scan may be in the middle of anything, and the process
// ends right after it: whatever it waits for (a report line being written,
// the terminal's state), it waits a little, then goes on without. Built on
// a plain mutex and condition variable, so every toolchain and every
// sanitizer sees the same wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace direvive {

// Waits under `lock` until `ready()`, for at most `patience`; whether it
// became ready.
template <class Ready>
bool waitWithin(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                std::chrono::milliseconds patience, Ready&& ready) {
  return changed.wait_for(lock, patience, ready);
}

// A mutex whose lock may be given up on after a while: the state it guards
// is the clean-up's as well as the scan's.
class PatientMutex {
 public:
  void lock() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  bool tryLockWithin(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!waitWithin(lock, free_, patience, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace direvive
