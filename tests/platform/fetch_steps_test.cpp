// The steps of one file's fetch, driven by hand as either kind of calls
// would answer them: no system is asked anything.
#include "platform/fetch_steps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace direvive::posix {
namespace {

bool everyFile(std::int64_t, std::string_view) { return true; }

constexpr int kKeepAccessTime = 01000000;
constexpr std::size_t kHeader = 340;
constexpr Identity kFile{1, 42, true};

FetchRules rules() {
  FetchRules made;
  made.filter = &everyFile;
  made.privileged = true;
  made.openFlags = 1;
  made.noAccessTime = kKeepAccessTime;
  return made;
}

Found regularFile(std::int64_t size = 30000) { return {false, true, size, kFile, 0}; }

// A fetch brought to `call` by answers that succeed.
struct Driven {
  FetchRules rules = ::direvive::posix::rules();
  unsigned char header[kHeader] = {};
  FileFetch fetch;

  explicit Driven(Call call, LeaseWait leases = LeaseWait::Yes) {
    rules.leases = leases;
    switch (call) {
      case Call::ReadNoWait:
      case Call::Read:
        fetch.fromRead(rules, 7, header, kHeader, call == Call::ReadNoWait);
        return;
      case Call::Drop:
        fetch.fromRead(rules, 7, header, kHeader, true);
        fetch.answer(-EAGAIN, false);
        fetch.answer(static_cast<int>(kHeader), false);
        return;
      case Call::Close:
        fetch.fromRead(rules, 7, header, kHeader, false);
        fetch.answer(static_cast<int>(kHeader), false);
        return;
      default:
        break;
    }
    fetch.fromSize(rules, 3, "photo.jpg", header, kHeader);
    const Call before = call == Call::LetGo || call == Call::PastLease ? Call::Open : call;
    for (const Call step : {Call::Size, Call::Open, Call::Check, Call::Advise}) {
      if (step == before) break;
      fetch.answer(step == Call::Open ? 7 : 0, false, regularFile());
    }
    if (call == Call::LetGo) fetch.answer(-EMFILE, false);
    if (call == Call::PastLease) fetch.answer(-EAGAIN, false);
  }
};

// Every answer but success, by the ring and by plain calls: the call made
// next, by whom, and what the file is found to have.
TEST(FetchSteps, EachRefusalLeadsWhereTheTableSays) {
  constexpr auto None = Trouble::Kind::None;
  constexpr auto System = Trouble::Kind::System;
  const struct {
    Call call;
    int error;
    bool byRing;
    Call next;
    bool plainOnly;
    Trouble::Kind trouble;
  } cases[] = {
      // A ring's own trouble says nothing of the file: asked again plainly.
      {Call::Size, ECANCELED, true, Call::Size, true, None},
      {Call::Size, EINTR, true, Call::Size, true, None},
      {Call::Size, EAGAIN, true, Call::Size, true, None},
      {Call::Size, EOPNOTSUPP, true, Call::Size, true, None},
      {Call::Size, EINVAL, true, Call::Size, true, None},
      {Call::Open, ECANCELED, true, Call::Open, true, None},
      {Call::Check, ECANCELED, true, Call::Check, true, None},
      {Call::Read, ECANCELED, true, Call::Read, true, None},
      {Call::Read, EAGAIN, true, Call::Read, true, None},
      {Call::Close, ECANCELED, true, Call::Close, true, None},
      {Call::Close, EINTR, true, Call::Close, true, None},
      // Plain calls retry an interruption; the rest is the file's.
      {Call::Size, EINTR, false, Call::Size, false, None},
      {Call::Size, ECANCELED, false, Call::Done, false, System},
      {Call::Size, EINVAL, false, Call::Done, false, System},
      {Call::Size, ENOENT, true, Call::Done, false, System},
      {Call::Size, EACCES, false, Call::Done, false, System},
      {Call::Read, EAGAIN, false, Call::Close, false, System},
      {Call::Read, EIO, true, Call::Close, false, System},
      {Call::Check, EIO, false, Call::Close, false, System},
      // The open's own answers, whoever made it.
      {Call::Open, EAGAIN, true, Call::PastLease, true, None},
      {Call::Open, EAGAIN, false, Call::PastLease, true, None},
      {Call::Open, EPERM, true, Call::Open, false, None},
      {Call::Open, EMFILE, true, Call::LetGo, true, None},
      {Call::Open, ENFILE, false, Call::LetGo, true, None},
      {Call::Open, ELOOP, true, Call::Done, false, Trouble::Kind::NotRegularFile},
      {Call::Open, EACCES, true, Call::Done, false, System},
      {Call::LetGo, EMFILE, false, Call::Done, false, System},
      {Call::PastLease, EAGAIN, false, Call::Done, false, Trouble::Kind::HeldByLease},
      // A read from the cache only that is refused, for any reason, is
      // made plainly, its pages dropped after.
      {Call::ReadNoWait, EAGAIN, true, Call::Read, false, None},
      {Call::ReadNoWait, EOPNOTSUPP, true, Call::Read, false, None},
      {Call::ReadNoWait, EOPNOTSUPP, false, Call::Read, false, None},
      {Call::ReadNoWait, EINVAL, false, Call::Read, false, None},
      {Call::ReadNoWait, EINTR, true, Call::ReadNoWait, true, None},
      {Call::ReadNoWait, EINTR, false, Call::ReadNoWait, false, None},
      // Hints not taken change nothing.
      {Call::Advise, EINVAL, true, Call::Read, false, None},
      {Call::Drop, ECANCELED, true, Call::Close, false, None},
      // A close that ran let its descriptor go, whatever it answered.
      {Call::Close, EIO, true, Call::Done, false, None},
      {Call::Close, EINTR, false, Call::Done, false, None},
      {Call::Close, EBADF, false, Call::Done, false, None},
  };
  for (const auto& row : cases) {
    Driven driven(row.call);
    FileFetch& fetch = driven.fetch;
    ASSERT_EQ(fetch.next, row.call) << "row " << &row - cases;
    fetch.answer(-row.error, row.byRing);
    const std::string what = "row " + std::to_string(&row - cases) + ": " + std::strerror(row.error);
    EXPECT_EQ(fetch.next, row.next) << what;
    EXPECT_EQ(fetch.plainOnly, row.plainOnly) << what;
    EXPECT_EQ(fetch.trouble.kind, row.trouble) << what;
    if (row.trouble == System) {
      EXPECT_EQ(fetch.trouble.code, row.error) << what;
    }
    if (row.call == Call::Close) {
      EXPECT_EQ(fetch.fd, row.next == Call::Done ? -1 : 7) << what;
    }
  }
}

// The open refused for the access time goes again without it, once; a
// lease is set aside when the batch's other files go first.
TEST(FetchSteps, AnOpenIsRetriedWithoutTheAccessTimeAndALeaseIsSetAside) {
  Driven driven(Call::Open);
  EXPECT_NE(driven.fetch.flags & kKeepAccessTime, 0);
  driven.fetch.answer(-EPERM, true);
  EXPECT_EQ(driven.fetch.flags & kKeepAccessTime, 0);
  driven.fetch.answer(-EPERM, true);
  EXPECT_EQ(driven.fetch.next, Call::Done);
  EXPECT_EQ(driven.fetch.trouble.code, EPERM);

  Driven leased(Call::Open, LeaseWait::No);
  leased.fetch.answer(-EAGAIN, true);
  EXPECT_TRUE(leased.fetch.setAside);
  EXPECT_EQ(leased.fetch.next, Call::PastLease);
}

// What was opened must be the regular file sized: anything else is closed
// unread.
TEST(FetchSteps, WhatIsNotTheFileSizedIsClosedUnread) {
  for (const Found opened : {Found{false, false, 0, kFile, 0}, Found{false, true, 30000, Identity{1, 43, true}, 0}}) {
    Driven driven(Call::Check);
    driven.fetch.answer(0, true, opened);
    EXPECT_EQ(driven.fetch.trouble.kind, Trouble::Kind::NotRegularFile);
    EXPECT_EQ(driven.fetch.next, Call::Close);
    driven.fetch.answer(0, true);
    EXPECT_EQ(driven.fetch.next, Call::Done);
    EXPECT_EQ(driven.fetch.got, 0u);
  }
}

// A file system that answers a few bytes per read still gives the whole
// header, or the whole file when it is shorter; a read that fails after
// some bytes keeps them.
TEST(FetchSteps, AShortReadIsReadAgainUntilTheHeaderIsFullOrTheFileEnds) {
  std::string file(1000, 'x');
  file.replace(0, 2, "MZ");
  const struct {
    std::size_t perRead;
    std::size_t fileSize;
    bool keepOut;
    bool byRing;
  } cases[] = {{1, 1000, false, false}, {64, 1000, true, true}, {7, 100, false, true}, {1000, 64, true, false}};
  for (const auto& row : cases) {
    Driven driven(row.keepOut ? Call::ReadNoWait : Call::Read);
    FileFetch& fetch = driven.fetch;
    std::size_t calls = 0;
    while (fetch.next == Call::Read || fetch.next == Call::ReadNoWait) {
      ASSERT_LT(++calls, 2 * kHeader) << "the reads never end";
      const std::size_t left = fetch.got < row.fileSize ? row.fileSize - fetch.got : 0;
      const std::size_t now = std::min({row.perRead, left, fetch.size - fetch.got});
      std::memcpy(fetch.buffer + fetch.got, file.data() + fetch.got, now);
      fetch.answer(static_cast<int>(now), row.byRing);
    }
    EXPECT_EQ(fetch.next, Call::Close);
    EXPECT_EQ(fetch.got, std::min(row.fileSize, kHeader));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(driven.header), fetch.got), file.substr(0, fetch.got));
  }
  Driven broken(Call::Read);
  broken.fetch.answer(64, true);
  broken.fetch.answer(-EIO, true);
  EXPECT_EQ(broken.fetch.got, 64u);
  EXPECT_FALSE(broken.fetch.trouble);
  EXPECT_EQ(broken.fetch.next, Call::Close);
}

}  // namespace
}  // namespace direvive::posix
