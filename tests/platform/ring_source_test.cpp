// The io_uring fetch source against the plain one, and what happens where
// the system will not give io_uring: the run fetches through plain calls,
// says nothing, and shows and logs the same. In this file, in order:
//   - a scan where the system refuses rings, and one whose ring is refused
//     midway, against the plain scan;
//   - header pages beyond the page cache left as found, on disk and tmpfs;
//   - a FIFO put in a candidate's place while a ring round is held.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#endif

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "detect/candidate.h"
#include "platform/system.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/pe_image.h"
#include "tests/platform/scan_here.h"
#include "tests/support/scratch.h"

namespace direvive {
namespace {

namespace fs = std::filesystem;
using testing::Scanned;
using testing::scanHere;

#if defined(__linux__) && defined(__NR_io_uring_setup)
// Answers the system call `call` (io_uring_setup unless told) with `error`
// from now on, in this thread and the threads it starts, as a container's
// seccomp profile (EPERM) or a kernel without io_uring (ENOSYS) would;
// everything else is allowed.
bool refuseRings(int error, unsigned call = __NR_io_uring_setup) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

class RingSource : public ::testing::Test {
 protected:
  RingSource() {
    for (int i = 0; i < 300; ++i) {
      const fs::path directory = root_ / ("d" + std::to_string(i % 7));
      fs::create_directories(directory);
      std::ofstream(directory / ("f" + std::to_string(i) + ".jpg"), std::ios::binary)
          << (i % 3 == 0   ? testing::peImage(testing::ImageKind::Dll, testing::Machine::X64)
              : i % 3 == 1 ? testing::peImage(testing::ImageKind::Exe, testing::Machine::I386)
                           : std::string(30000, 'x'));
    }
  }
  testing::ScratchDirectory scratch_;
  const fs::path root_ = scratch_.path();
};

#if defined(__linux__) && defined(__NR_io_uring_setup)
// Where io_uring_setup is refused, with either answer, the system says it
// has no rings, and the scan is the same, through plain calls, serial and
// with helpers alike.
TEST_F(RingSource, WhereTheSystemRefusesRingsTheScanIsTheSame) {
  const Scanned plain = scanHere(makeScanSetup(Helpers::None));
  if (!plain.ring) GTEST_SKIP() << "no io_uring here to refuse";
  EXPECT_TRUE(ringsAvailable());
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const int error : {EPERM, ENOSYS}) {
    EXPECT_EXIT(
        {
          if (!refuseRings(error)) scratch_.exitRemoved(3);
          if (ringsAvailable()) scratch_.exitRemoved(6);
          for (const Helpers helpers : {Helpers::None, Helpers::AsTheMachineAllows}) {
            const Scanned refused = scanHere(makeScanSetup(helpers));
            if (refused.ring) scratch_.exitRemoved(4);
            if (refused.screen != plain.screen || refused.log != plain.log) scratch_.exitRemoved(5);
          }
          scratch_.exitRemoved(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "refused with " << error;
  }
}
#endif

#if defined(__linux__) && defined(__NR_io_uring_enter) && defined(SECCOMP_FILTER_FLAG_NEW_LISTENER)
std::size_t entriesOf(const char* directory) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++entries;
  return entries;
}
std::size_t openDescriptors() { return entriesOf("/proc/self/fd"); }

// A fetcher still busy when the scan ends finishes by itself, and lets go
// of what it holds then: the descriptors open once they are back where they
// were, or after a minute (the test then fails rather than hangs).
std::size_t descriptorsSettled(std::size_t before) {
  for (int waited = 0; openDescriptors() != before && waited < 12000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return openDescriptors();
}

// Answers the K-th io_uring_enter of the process's threads (counted from
// `counted` reset to 0) with EPERM, as a supervisor of a seccomp policy
// might, and lets every other one through.
class RefuseTheKth {
 public:
  RefuseTheKth() : supervisor_([this] { supervise(); }) {}
  ~RefuseTheKth() {
    done_ = true;
    supervisor_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RefuseTheKth(const RefuseTheKth&) = delete;
  RefuseTheKth& operator=(const RefuseTheKth&) = delete;
  // Installs the filter in the calling thread (the supervisor has none).
  bool install() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    listener_ = static_cast<int>(
        ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    return listener_ >= 0;
  }
  void refuse(unsigned k) {
    counted = 0;
    k_ = k;
  }
  std::atomic<unsigned> counted{0};

 private:
  void supervise() {
    while (!done_) {
      const int listener = listener_;
      if (listener < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      seccomp_notif_resp answer{};
      answer.id = request.id;
      if (++counted == k_) {
        answer.error = -EPERM;
      } else {
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
  }
  std::atomic<int> listener_{-1};
  std::atomic<unsigned> k_{0};
  std::atomic<bool> done_{false};
  std::thread supervisor_;
};

// io_uring_enter refused for good, or once at any round: the scan shows
// and logs what plain calls give, serial and with helpers, and leaves no
// descriptor open.
TEST_F(RingSource, ARingRefusedMidwayLosesNothing) {
  const Scanned plain = scanHere(makeScanSetup(Helpers::None, 0, 0, Rings::None));
  if (!scanHere(makeScanSetup(Helpers::None)).ring) GTEST_SKIP() << "no io_uring here to refuse";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        if (!refuseRings(ENXIO, __NR_io_uring_enter)) scratch_.exitRemoved(3);
        for (const Helpers helpers : {Helpers::None, Helpers::AsTheMachineAllows}) {
          const std::size_t before = openDescriptors();
          const Scanned refused = scanHere(makeScanSetup(helpers));
          if (refused.screen != plain.screen || refused.log != plain.log) scratch_.exitRemoved(5);
          if (descriptorsSettled(before) != before) scratch_.exitRemoved(6);
        }
        scratch_.exitRemoved(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "refused for good";
  EXPECT_EXIT(
      {
        RefuseTheKth supervisor;
        if (!supervisor.install()) scratch_.exitRemoved(3);
        for (const Helpers helpers : {Helpers::None, Helpers::AsTheMachineAllows}) {
          for (const unsigned k : {1u, 2u, 3u, 5u, 8u, 13u, 40u}) {
            supervisor.refuse(k);
            const std::size_t before = openDescriptors();
            const Scanned refused = scanHere(makeScanSetup(helpers));
            if (refused.screen != plain.screen || refused.log != plain.log) scratch_.exitRemoved(5);
            if (descriptorsSettled(before) != before) scratch_.exitRemoved(6);
          }
        }
        scratch_.exitRemoved(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "refused once";
}
#endif

#ifdef __linux__
// Whether the page holding a file's first bytes is in the page cache.
bool firstPageCached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  void* const mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  unsigned char resident = 0;
  ::mincore(mapped, 4096, &resident);
  ::munmap(mapped, 4096);
  ::close(fd);
  return (resident & 1) != 0;
}

// Beyond the page cache (here: a rule that has room for one header), a
// header page that had to come from the disk is dropped after its read,
// through either source; below it, it stays cached. The scan is the same.
TEST_F(RingSource, HeaderPagesBeyondTheCacheAreLeftAsFound) {
  std::vector<fs::path> candidates;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) candidates.push_back(entry.path());
  }
  const auto dropAll = [&] {
    for (const fs::path& file : candidates) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  };
  dropAll();
  if (firstPageCached(candidates.front())) GTEST_SKIP() << "this file system keeps its pages whatever is asked";
  const Scanned plain = scanHere(makeScanSetup(Helpers::None));
  for (const Rings rings : {Rings::WhereTheSystemHasThem, Rings::None}) {
    for (const std::uint64_t memory : {std::uint64_t{2} * PageCacheRule::kPageBytes, std::uint64_t{1} << 40}) {
      dropAll();
      const ScanSetup setup = makeScanSetup(Helpers::None, 0, 0, rings, memory);
      EXPECT_EQ(scanHere(setup).screen, plain.screen);
      std::size_t cached = 0;
      for (const fs::path& file : candidates) cached += firstPageCached(file) ? 1 : 0;
      const bool beyond = memory < 4 * PageCacheRule::kPageBytes;
      if (beyond) {
        // Dropping is a hint the kernel may pass over for a page another
        // processor still holds: a few stay.
        EXPECT_LT(cached, candidates.size() / 10) << (setup.source ? "ring" : "plain calls");
      } else {
        EXPECT_EQ(cached, candidates.size()) << (setup.source ? "ring" : "plain calls");
      }
    }
  }
}
#endif

#ifdef __linux__
// Past the page-cache rule (lowered through the set-up, not the system) on
// tmpfs, where a read from the cache only may be refused outright, every
// find is found, through either source.
TEST_F(RingSource, BeyondTheCacheTmpfsLosesNothing) {
  struct statfs status {};
  if (::statfs("/dev/shm", &status) != 0 || static_cast<std::uint32_t>(status.f_type) != 0x01021994u) {
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  }
  const fs::path shm = fs::path("/dev/shm") / root_.filename();
  fs::remove_all(shm);
  fs::copy(root_, shm, fs::copy_options::recursive);
  fs::current_path(shm);
  const Scanned plain = scanHere(makeScanSetup(Helpers::None, 0, 0, Rings::None));
  for (const Helpers helpers : {Helpers::None, Helpers::AsTheMachineAllows}) {
    for (const Rings rings : {Rings::WhereTheSystemHasThem, Rings::None}) {
      const ScanSetup setup = makeScanSetup(helpers, 0, 0, rings, 2 * PageCacheRule::kPageBytes);
      EXPECT_EQ(scanHere(setup).screen, plain.screen) << (setup.source ? "ring" : "plain calls");
    }
  }
  fs::current_path(root_);
  fs::remove_all(shm);
}
#endif

#if defined(__linux__) && defined(__NR_io_uring_enter) && defined(__NR_statx) && \
    defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) && defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE)
#ifdef __NR_newfstatat
constexpr unsigned kFstatat = __NR_newfstatat;
#else
constexpr unsigned kFstatat = __NR_fstatat64;
#endif
// Holds each io_uring_enter and each size look-up (statx, fstatat) of the
// calling thread until the listener the answer comes from lets it go: the
// test then acts between a ring's rounds, knowing whether a size was asked
// for directly. -1 where the kernel has no such listener.
int holdRingRounds() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFstatat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// A candidate swapped for a FIFO between its size look-up and its open:
// it counts as not a regular file, and what the
// FIFO holds is never read.
TEST_F(RingSource, AFifoPutInACandidatesPlaceIsNeverRead) {
  std::ofstream("victim.jpg", std::ios::binary) << std::string(30000, 'x');
  const RunServices services = servicesOfRun(16);
  if (!services.makeSource) GTEST_SKIP() << "no io_uring here";
  const PlaceRef start = services.makeFiles()->openStart().place;
  std::promise<int> listening;
  std::atomic<bool> fetched{false};
  Fetch victim;
  unsigned char header[kHeaderBlockSize] = {};
  std::thread scan([&] {
    const std::unique_ptr<FetchSource> source =
        services.makeSource({&isCandidate, kHeaderBlockSize, LeaseWait::Yes, nullptr, 4, 0});
    const int listener = holdRingRounds();
    listening.set_value(listener);
    if (listener >= 0) {
      victim.directory = start;
      victim.name = "victim.jpg";
      victim.header = header;
      const std::atomic<bool> goOn{false};
      source->fetch(std::span<Fetch>(&victim, 1), goOn);
    }
    fetched = true;
  });
  const int listener = listening.get_future().get();
  if (listener < 0) {
    scan.join();
    GTEST_SKIP() << "no seccomp listener here";
  }
  int fifo = -1;
  bool sized = false;
  while (!fetched) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    // The size is looked up directly or in a ring's first round; the next
    // round is the open.
    const bool isRound = request.data.nr == __NR_io_uring_enter;
    if (isRound && sized && fifo < 0) {
      ASSERT_EQ(::unlink("victim.jpg"), 0);
      ASSERT_EQ(::mkfifo("victim.jpg", 0644), 0);
      // Held open with bytes in it, so a read would take them.
      fifo = ::open("victim.jpg", O_RDWR | O_NONBLOCK);
      ASSERT_EQ(::write(fifo, "MZ", 2), 2);
    }
    sized = true;
    seccomp_notif_resp answer{};
    answer.id = request.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  scan.join();
  ::close(listener);
  EXPECT_EQ(victim.size, 30000) << "sized before the swap";
  EXPECT_EQ(victim.trouble.kind, Trouble::Kind::NotRegularFile);
  EXPECT_EQ(victim.length, 0u);
  ASSERT_GE(fifo, 0) << "the ring never opened";
  char left[2] = {};
  EXPECT_EQ(::read(fifo, left, sizeof left), 2) << "the FIFO was read";
  ::close(fifo);
}
#endif

}  // namespace
}  // namespace direvive
