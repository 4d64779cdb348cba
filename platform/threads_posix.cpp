#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

#include "platform/threads.h"

namespace direvive {
namespace {

// The helpers list directories and fetch headers: shallow calls, small
// frames. The default stack (8 MiB each, from the stack limit) would make
// 37 threads take 300 MB of address space, more than a `ulimit -v` that
// the run itself needs. The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = std::size_t{4} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackBytes = std::size_t{4} << 20;
#else
constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif
#else
constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif

// The helpers allocate little: a lister its directory's place and a few
// names, a fetcher nothing per file. glibc would still give each thread an
// arena of its own, each reserving 64 MiB of address space, which a
// `ulimit -v` of a few hundred MB cannot hold for a pool of threads; two
// arenas for the whole run cost those few allocations a shared lock.
constexpr int kMallocArenas = 2;
std::once_flag arenasLimited;

std::mutex failuresMutex;
std::function<bool(unsigned)> failures;
unsigned started = 0;

void* run(void* work) {
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(work));
  try {
    (*owned)();
  } catch (...) {
    // Nothing may leave a thread: the caller's work carries what matters.
  }
  return nullptr;
}

}  // namespace

bool startThread(std::function<void()> work, int* error) {
#if defined(__GLIBC__)
  std::call_once(arenasLimited, [] { ::mallopt(M_ARENA_MAX, kMallocArenas); });
#endif
  const auto failed = [error](int code) {
    if (error != nullptr) *error = code;
    return false;
  };
  {
    std::lock_guard lock(failuresMutex);
    const unsigned before = started++;
    // As the system fails a start past a thread limit.
    if (failures && failures(before)) return failed(EAGAIN);
  }
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(work));
  } catch (const std::bad_alloc&) {
    return failed(ENOMEM);
  }
  pthread_attr_t attributes;
  if (const int code = ::pthread_attr_init(&attributes); code != 0) return failed(code);
  ::pthread_attr_setstacksize(&attributes, kStackBytes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int code = ::pthread_create(&thread, &attributes, &run, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (code != 0) return failed(code);
  owned.release();
  return true;
}

void setThreadStartFailures(std::function<bool(unsigned)> fails) {
  std::lock_guard lock(failuresMutex);
  failures = std::move(fails);
  started = 0;
}

}  // namespace direvive
