// The io_uring fetch source against the plain one, and what happens where
// the system will not give io_uring: the run fetches through plain calls,
// says nothing, and shows and logs the same.
#include <gtest/gtest.h>

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/scan_driver.h"
#include "app/scan_setup.h"
#include "platform/system.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/pe_image.h"

namespace direvive {
namespace {

namespace fs = std::filesystem;

#if defined(__linux__) && defined(__NR_io_uring_setup)
// Answers io_uring_setup with `error` from now on, in this thread and the
// threads it starts, as a container's seccomp profile (EPERM) or a kernel
// without io_uring (ENOSYS) would; everything else is allowed.
bool refuseRings(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

struct Scanned {
  std::string screen;
  std::string log;
  bool ring = false;
};

Scanned scanHere(Helpers helpers) {
  fs::remove("Direvive.log");
  const ScanSetup setup = makeScanSetup(helpers);
  testing::FakeConsole console;
  console.keys = {"n"};
  testing::FakeClock clock;
  testing::FakeControlEvents events;
  runScan(Platform{console, *setup.files, clock, events, setup.scanThreads(), setup.source.get(),
                   setup.pageCache.get()});
  std::ifstream in("Direvive.log", std::ios::binary);
  return {console.output, std::string(std::istreambuf_iterator<char>(in), {}), setup.source != nullptr};
}

class RingSource : public ::testing::Test {
 protected:
  RingSource() {
    root_ = fs::temp_directory_path() /
            ("direvive-ring-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root_);
    for (int i = 0; i < 300; ++i) {
      const fs::path directory = root_ / ("d" + std::to_string(i % 7));
      fs::create_directories(directory);
      std::ofstream(directory / ("f" + std::to_string(i) + ".jpg"), std::ios::binary)
          << (i % 3 == 0   ? testing::peImage(testing::ImageKind::Dll, testing::Machine::X64)
              : i % 3 == 1 ? testing::peImage(testing::ImageKind::Exe, testing::Machine::I386)
                           : std::string(30000, 'x'));
    }
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  ~RingSource() override {
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  fs::path root_;
  fs::path previous_;
};

#if defined(__linux__) && defined(__NR_io_uring_setup)
// Where io_uring_setup is refused, with either answer, the scan is the
// same, through plain calls, serial and with helpers alike.
TEST_F(RingSource, WhereTheSystemRefusesRingsTheScanIsTheSame) {
  const Scanned plain = scanHere(Helpers::None);
  if (!plain.ring) GTEST_SKIP() << "no io_uring here to refuse";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const int error : {EPERM, ENOSYS}) {
    EXPECT_EXIT(
        {
          if (!refuseRings(error)) std::_Exit(3);
          for (const Helpers helpers : {Helpers::None, Helpers::AsTheMachineAllows}) {
            const Scanned refused = scanHere(helpers);
            if (refused.ring) std::_Exit(4);
            if (refused.screen != plain.screen || refused.log != plain.log) std::_Exit(5);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "refused with " << error;
  }
}
#endif

}  // namespace
}  // namespace direvive
