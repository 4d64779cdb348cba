#include "platform/fetch_steps.h"

#include <cerrno>
#include <iterator>

#include "platform/run_posix.h"

namespace direvive::posix {
namespace {

// A ring answers for its own sake too: a request cancelled (its worker
// could not be started), interrupted, or refused for the way it was asked
// says nothing of the file, and plain calls ask again. Plain calls retry
// only an interruption: any other answer is the file's.
constexpr Refusal kRefusals[] = {
    {Call::Open, EAGAIN, Then::Lease, Then::Lease},
#if EWOULDBLOCK != EAGAIN
    {Call::Open, EWOULDBLOCK, Then::Lease, Then::Lease},
#endif
    {Call::Open, EPERM, Then::WithoutNoAtime, Then::WithoutNoAtime},
    {Call::Open, EMFILE, Then::LetGo, Then::LetGo},
    {Call::Open, ENFILE, Then::LetGo, Then::LetGo},
    {Call::Open, ELOOP, Then::NotRegular, Then::NotRegular},
    // Whatever keeps a read from the cache only (a disk to wait for, a
    // file system without the flag) leaves the read to be made plainly.
    {Call::ReadNoWait, EINTR, Then::Plainly, Then::Again},
    {Call::ReadNoWait, kAnyError, Then::ReadDropping, Then::ReadDropping},
    {Call::Advise, kAnyError, Then::GoOn, Then::GoOn},
    {Call::Drop, kAnyError, Then::GoOn, Then::GoOn},
    // A close that never ran is made plainly; one that ran let the
    // descriptor go, whatever it answered, and is never made again.
    {Call::Close, ECANCELED, Then::Plainly, Then::Closed},
    {Call::Close, EINTR, Then::Plainly, Then::Closed},
    {Call::Close, EAGAIN, Then::Plainly, Then::Closed},
    {Call::Close, EOPNOTSUPP, Then::Plainly, Then::Closed},
    {Call::Close, EINVAL, Then::Plainly, Then::Closed},
    {Call::Close, kAnyError, Then::Closed, Then::Closed},
    {kAnyCall, ECANCELED, Then::Plainly, Then::Trouble},
    {kAnyCall, EINTR, Then::Plainly, Then::Again},
    {kAnyCall, EAGAIN, Then::Plainly, Then::Trouble},
    {kAnyCall, EOPNOTSUPP, Then::Plainly, Then::Trouble},
    {kAnyCall, EINVAL, Then::Plainly, Then::Trouble},
};

}  // namespace

const Refusal* refusalsBegin() { return std::begin(kRefusals); }
const Refusal* refusalsEnd() { return std::end(kRefusals); }

Then thenAfter(Call call, int error, bool byRing) {
  for (const Refusal& row : kRefusals) {
    if ((row.call == call || row.call == kAnyCall) && (row.error == error || row.error == kAnyError)) {
      return byRing ? row.byRing : row.byPlainCalls;
    }
  }
  return Then::Trouble;
}

void FileFetch::fromSize(const FetchRules& rules, int in, const char* named, unsigned char* into,
                         std::size_t bytes) {
  *this = FileFetch{};
  rules_ = &rules;
  leases_ = rules.leases;
  directory = in;
  name = named;
  buffer = into;
  size = bytes;
  next = Call::Size;
}

void FileFetch::fromOpen(const FetchRules& rules, int in, const char* named, const FileStatus& status,
                         LeaseWait leases) {
  *this = FileFetch{};
  rules_ = &rules;
  leases_ = leases;
  directory = in;
  name = named;
  seen = status;
  candidate = true;
  const bool keepAccessTime = rules.privileged || seen.ownedByUser;
  flags = rules.openFlags | (keepAccessTime ? rules.noAccessTime : 0);
  next = rules.log != nullptr && rules.log->is(seen.identity) ? Call::LogCopy : Call::Open;
}

void FileFetch::fromRead(const FetchRules& rules, int opened, unsigned char* into, std::size_t bytes,
                         bool keep) {
  *this = FileFetch{};
  rules_ = &rules;
  fd = opened;
  buffer = into;
  size = bytes;
  candidate = true;
  keepOut = keep;
  readFirst();
}

void FileFetch::readFirst() {
  got = 0;
  next = size == 0 ? Call::Close : keepOut ? Call::ReadNoWait : Call::Read;
}

void FileFetch::closed() {
  fd = -1;
  if (logAfterClose_) {
    logAfterClose_ = false;
    next = Call::LogCopy;
    return;
  }
  next = Call::Done;
}

void FileFetch::answer(int result, bool byRing, const Found& found) {
  if (result < 0) {
    fail(-result, byRing);
    return;
  }
  plainOnly = false;
  switch (next) {
    case Call::Size: {
      seen.size = found.directory ? kSizeDirectory : found.size;
      seen.identity = found.identity;
      seen.ownedByUser = found.owner == rules_->user;
      if (rules_->filter == nullptr) {
        next = Call::Done;
        return;
      }
      candidate = rules_->filter(seen.size, name);
      if (!candidate) {
        next = Call::Done;
        return;
      }
      keepOut = rules_->pageCache != nullptr && rules_->pageCache->keepOut();
      const FileStatus status = seen;
      const FileFetch kept = *this;
      fromOpen(*rules_, directory, name, status, leases_);
      buffer = kept.buffer;
      size = kept.size;
      keepOut = kept.keepOut;
      return;
    }
    case Call::Open:
    case Call::PastLease:
      fd = result;
      next = Call::Check;
      return;
    case Call::Check:
      // The file changed under its name since it was sized, into the log.
      if (rules_->log != nullptr && rules_->log->is(found.identity)) {
        logAfterClose_ = true;
        next = Call::Close;
      } else if (!found.regular || !(found.identity == seen.identity)) {
        trouble = {Trouble::Kind::NotRegularFile, 0};
        next = Call::Close;
      } else {
        next = Call::Advise;
      }
      return;
    case Call::Advise:
      readFirst();
      return;
    case Call::LogCopy:
      fd = result;
      readFirst();
      return;
    case Call::ReadNoWait:
    case Call::Read:
      got += static_cast<std::size_t>(result);
      if (result == 0 || got >= size) next = dropAfter_ ? Call::Drop : Call::Close;
      return;
    case Call::Drop:
      next = Call::Close;
      return;
    case Call::Close:
      closed();
      return;
    case Call::LetGo:
      next = Call::Open;
      return;
    case Call::Done:
      return;
  }
}

void FileFetch::fail(int error, bool byRing) {
  switch (thenAfter(next, error, byRing)) {
    case Then::Again:
      return;
    case Then::Plainly:
      plainOnly = true;
      return;
    case Then::WithoutNoAtime:
      if (rules_->noAccessTime != 0 && (flags & rules_->noAccessTime) != 0) {
        flags &= ~rules_->noAccessTime;
        return;
      }
      break;
    case Then::LetGo:
      // Until nothing is left to let go: then the open's own refusal.
      openError_ = error;
      next = Call::LetGo;
      plainOnly = true;
      return;
    case Then::Lease:
      next = Call::PastLease;
      plainOnly = true;
      setAside = leases_ == LeaseWait::No;
      return;
    case Then::NotRegular:
      trouble = {Trouble::Kind::NotRegularFile, 0};
      next = Call::Done;
      return;
    case Then::ReadDropping:
      dropAfter_ = true;
      next = Call::Read;
      return;
    case Then::Closed:
      closed();
      return;
    case Then::GoOn:
      answer(0, byRing);
      return;
    case Then::Trouble:
      break;
  }
  plainOnly = false;
  switch (next) {
    case Call::LetGo:
      // Nothing to let go: the open's own refusal.
      trouble = systemTrouble(openError_);
      next = Call::Done;
      return;
    case Call::PastLease:
      trouble = {Trouble::Kind::HeldByLease, 0};
      next = Call::Done;
      return;
    case Call::Size:
      seen.trouble = systemTrouble(error);
      trouble = seen.trouble;
      next = Call::Done;
      return;
    case Call::Check:
      trouble = systemTrouble(error);
      next = Call::Close;
      return;
    case Call::Read:
    case Call::ReadNoWait:
      // What was delivered before the failure is the file's first bytes.
      if (got == 0) trouble = systemTrouble(error);
      next = dropAfter_ ? Call::Drop : Call::Close;
      return;
    default:
      trouble = systemTrouble(error);
      next = fd >= 0 ? Call::Close : Call::Done;
      return;
  }
}

}  // namespace direvive::posix
