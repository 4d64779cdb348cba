// The steps of one file's fetch on POSIX, written once: what is asked of
// the system next, and what each answer leads to. Who asks is another
// matter: plain calls one after another (PlainCalls), or a ring's rounds,
// which carry out the same steps for many files at once and hand a file to
// plain calls whenever its answer says so. Neither decides anything here.
//
// A fetch goes: the size (no link followed); the candidate test; the open
// below the held directory (read-only, non-blocking, no link followed,
// keeping the access time where the owner may); the check that what was
// opened is the regular file sized; the kernel's read-ahead turned off; the
// read of the first bytes until the header is full or the file ends (a
// short read is read again), from the page cache only where the page-cache
// rule says so, and then, should the cache not have it, plainly with the
// pages dropped after; the close. The run's own log is read through its own descriptor, and an
// open refused by a lease waits it out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fetch_source.h"
#include "platform/file_system.h"

namespace direvive::posix {

struct RunLog;

enum class Call : std::uint8_t {
  Size,
  Open,
  Check,
  Advise,
  ReadNoWait,
  Read,
  Drop,
  Close,
  // Plain calls only.
  LetGo,      // a held directory closed, so the open has a descriptor
  PastLease,  // the open again, waiting out a lease
  LogCopy,    // the run's log's own descriptor, duplicated
  Done,
};

// Where an answer other than success leads.
enum class Then : std::uint8_t {
  Trouble,         // the file's trouble, in the system's words
  Again,           // the same call again, by the same calls
  Plainly,         // the same call again, by plain calls
  WithoutNoAtime,  // the open again, the access time left to the system
  LetGo,           // the open again once a held directory is let go
  Lease,           // a lease refused the open and is told to let go
  NotRegular,      // a link put in the file's place
  ReadDropping,    // read plainly, the pages dropped after
  Closed,          // the descriptor is gone either way
  GoOn,            // a hint not taken
};

// One row of the table: `call` kAnyCall stands for every call.
struct Refusal {
  Call call;
  int error;
  Then byRing;
  Then byPlainCalls;
};
inline constexpr Call kAnyCall = Call::Done;
inline constexpr int kAnyError = 0;
// The rows, the specific ones before the rows for any call; an error no
// row names is the file's trouble (a close's: it is gone).
const Refusal* refusalsBegin();
const Refusal* refusalsEnd();
Then thenAfter(Call call, int error, bool byRing);

// What a size or a check found.
struct Found {
  bool directory = false;
  bool regular = false;
  std::int64_t size = 0;
  Identity identity;
  std::uint32_t owner = 0;
};

// What a fetch needs of its run.
struct FetchRules {
  // Null: the size alone is fetched.
  CandidateFilter filter = nullptr;
  PageCacheRule* pageCache = nullptr;
  // No: a leased open is set aside (`setAside`) for the caller to carry on
  // later.
  LeaseWait leases = LeaseWait::Yes;
  std::uint32_t user = 0;
  bool privileged = false;
  const RunLog* log = nullptr;
  // The flags every open of a candidate takes, and the one that keeps the
  // access time (0 where the system has none).
  int openFlags = 0;
  int noAccessTime = 0;
};

class FileFetch {
 public:
  // From the size of `name` below `directory` on.
  void fromSize(const FetchRules& rules, int directory, const char* name, unsigned char* buffer, std::size_t size);
  // From the open of a file sized before.
  void fromOpen(const FetchRules& rules, int directory, const char* name, const FileStatus& seen, LeaseWait leases);
  // From the read of a file opened before.
  void fromRead(const FetchRules& rules, int fd, unsigned char* buffer, std::size_t size, bool keepOut);

  // The answer to `next`: a descriptor, a count of bytes, 0, or -errno;
  // with what a size or check found.
  void answer(int result, bool byRing, const Found& found = {});
  // A set-aside lease, carried on now.
  void resume() { setAside = false; }

  // The call to make, and whether plain calls must make it.
  Call next = Call::Done;
  bool plainOnly = false;
  bool setAside = false;

  // What the calls take.
  int directory = -1;
  const char* name = nullptr;
  int fd = -1;
  int flags = 0;
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  std::size_t got = 0;  // read so far, and the offset of the next read

  // What was fetched.
  FileStatus seen;
  bool candidate = false;
  bool keepOut = false;
  Trouble trouble;

 private:
  void fail(int error, bool byRing);
  void readFirst();
  void closed();

  const FetchRules* rules_ = nullptr;
  LeaseWait leases_ = LeaseWait::Yes;
  bool dropAfter_ = false;
  bool logAfterClose_ = false;
  int openError_ = 0;
};

struct Run;

// The steps carried out by plain calls, one after another, on the calling
// thread.
class PlainCalls {
 public:
  explicit PlainCalls(Run& run) : run_(run) {}
  // Makes the fetch's next call and answers it.
  void call(FileFetch& fetch);
  // Calls on until the fetch is done, set aside for a lease, or its next
  // call is `until`.
  void carry(FileFetch& fetch, Call until = Call::Done);

 private:
  int openPastLease(const FileFetch& fetch);
  int pollPastLease(const FileFetch& fetch, int flags);

  Run& run_;
  std::chrono::milliseconds breakTime_{-1};
};

// The rules of a run for the calling user: the flags of every open of a
// candidate, and who may keep access times.
FetchRules rulesOfRun(Run& run);

}  // namespace direvive::posix
