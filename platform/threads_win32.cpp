#include <windows.h>
#include <process.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "platform/threads.h"

namespace direvive {
namespace {

// The helpers list directories and fetch headers: shallow calls, small
// frames. Only the reservation is set: the default (1 MiB, from the .exe's
// header) is address space held by each of up to 37 threads, and the
// system commits pages only as the stack grows anyway.
constexpr unsigned kStackBytes = 256u << 10;

std::mutex failuresMutex;
std::function<bool(unsigned)> failures;
unsigned started = 0;

// _beginthreadex rather than CreateThread: the C runtime sets up what the
// thread's own calls into it need, and frees it when the thread ends.
unsigned __stdcall run(void* work) {
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(work));
  try {
    (*owned)();
  } catch (...) {
    // Nothing may leave a thread: the caller's work carries what matters.
  }
  return 0;
}

}  // namespace

bool startThread(std::function<void()> work, int* error) {
  const auto failed = [error](unsigned long code) {
    if (error != nullptr) *error = static_cast<int>(code);
    return false;
  };
  {
    std::lock_guard lock(failuresMutex);
    const unsigned before = started++;
    if (failures && failures(before)) return failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(work));
  } catch (const std::bad_alloc&) {
    return failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  const std::uintptr_t thread =
      ::_beginthreadex(nullptr, kStackBytes, &run, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return failed(::GetLastError());
  owned.release();
  // Nobody joins it: closing the handle leaves the thread running, and its
  // end frees it.
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

void setThreadStartFailures(std::function<bool(unsigned)> fails) {
  std::lock_guard lock(failuresMutex);
  failures = std::move(fails);
  started = 0;
}

}  // namespace direvive
