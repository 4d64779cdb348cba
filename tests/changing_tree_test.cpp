// Files that change between the table and the probe: whatever a candidate
// has become by the time it is sized or opened, the run skips it or judges
// it on what is there, and goes on with the rest.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>

#include "app/scan_driver.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/pe_image.h"

namespace direvive {
namespace {

using testing::FakeFileSystem;
using testing::FakePlatform;
using testing::native;

std::string image(bool dll = false, std::size_t size = 30000) {
  return testing::peImage(dll ? testing::ImageKind::Dll : testing::ImageKind::Exe, testing::Machine::I386, size);
}

constexpr const char* kVictim = "/w/a/victim.jpg";
constexpr const char* kExe = "\rEXE: victim.jpg\r\n";
constexpr const char* kDll = "\rDLL: victim.jpg\r\n";

// The victim's report line when the change comes before it is sized, and
// when it comes after it was sized, before it is opened (nullptr: none).
// Once sized, a file that is still a regular file is judged by its bytes.
struct Change {
  const char* name;
  std::function<void(FakeFileSystem&)> apply;
  const char* beforeSize;
  const char* beforeOpen;
};

const Change kChanges[] = {
    {"removed", [](FakeFileSystem& f) { f.remove(kVictim); }, nullptr, nullptr},
    {"truncated below the window", [](FakeFileSystem& f) { f.content(kVictim).resize(100); }, nullptr, kExe},
    {"truncated to one byte", [](FakeFileSystem& f) { f.content(kVictim).resize(1); }, nullptr, nullptr},
    {"truncated to nothing", [](FakeFileSystem& f) { f.content(kVictim).clear(); }, nullptr, nullptr},
    {"grown past the window", [](FakeFileSystem& f) { f.setSize(kVictim, std::int64_t{1} << 24); }, nullptr, kExe},
    {"grown within the window", [](FakeFileSystem& f) { f.content(kVictim) = image(false, 90000); }, kExe, kExe},
    {"rewritten as a DLL", [](FakeFileSystem& f) { f.content(kVictim) = image(true); }, kDll, kDll},
    {"rewritten without MZ", [](FakeFileSystem& f) { f.content(kVictim)[0] = 'Z'; }, nullptr, nullptr},
    {"replaced by a FIFO",
     [](FakeFileSystem& f) {
       f.remove(kVictim);
       f.addSpecial(kVictim);
     },
     nullptr, nullptr},
    {"replaced by a directory",
     [](FakeFileSystem& f) {
       f.remove(kVictim);
       f.addFile(std::string(kVictim) + "/inner.jpg", image());
     },
     nullptr, nullptr},
    {"replaced by a link to an executable",
     [](FakeFileSystem& f) {
       f.remove(kVictim);
       f.addLink(kVictim, "/w/b/after.jpg");
     },
     nullptr, nullptr},
};

enum class When { BeforeSize, BeforeOpen };

class ChangingTree : public ::testing::TestWithParam<std::tuple<When, std::size_t>> {};

TEST_P(ChangingTree, SkipsOrJudgesWhatIsThereAndGoesOn) {
  const auto [when, index] = GetParam();
  const Change& change = kChanges[index];
  FakePlatform fake;
  fake.console.keys = {"y"};
  fake.files.addFile("/w/a/before.jpg", image());
  fake.files.addFile(kVictim, image());
  fake.files.addFile("/w/b/after.jpg", image());
  bool changed = false;
  auto hook = [&](std::string_view path) {
    if (!changed && path == native(kVictim)) {
      changed = true;
      change.apply(fake.files);
    }
  };
  (when == When::BeforeSize ? fake.files.beforeSize : fake.files.beforeOpen) = hook;

  EXPECT_EQ(runScan(fake.platform()), 0);

  ASSERT_TRUE(changed) << change.name;
  const char* victimLine = when == When::BeforeSize ? change.beforeSize : change.beforeOpen;
  std::string finds = "\rEXE: before.jpg\r\n";
  std::string records = "EXE: " + native("/w/a/before.jpg") + "\r\n";
  if (victimLine != nullptr) {
    finds += victimLine;
    records += std::string(victimLine).substr(1, 5) + native(kVictim) + "\r\n";
  }
  finds += "\rEXE: after.jpg\r\n";
  records += "EXE: " + native("/w/b/after.jpg") + "\r\n";
  EXPECT_NE(fake.console.output.find(finds), std::string::npos) << change.name << "\n" << fake.console.output;
  EXPECT_EQ(fake.files.content("/w/Direvive.log"), records) << change.name;
  EXPECT_EQ(fake.files.openFiles, 0) << change.name;
}

std::string caseName(const ::testing::TestParamInfo<ChangingTree::ParamType>& info) {
  std::string name = std::get<0>(info.param) == When::BeforeSize ? "BeforeSize_" : "BeforeOpen_";
  for (const char* c = kChanges[std::get<1>(info.param)].name; *c != '\0'; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangingTree,
                         ::testing::Combine(::testing::Values(When::BeforeSize, When::BeforeOpen),
                                            ::testing::Range<std::size_t>(0, std::size(kChanges))),
                         caseName);

// A directory swapped for a link to elsewhere after the walk listed it:
// nothing is read through the link, so no harmless file of the tree is
// reported with content from outside it, and every file of the swapped
// directory counts among those that could not be read.
class SwappedDirectory : public ::testing::TestWithParam<When> {};

TEST_P(SwappedDirectory, ReadsNothingThroughTheLink) {
  FakePlatform fake;
  fake.console.keys = {"y"};
  fake.files.addFile("/w/a/before.jpg", image());
  fake.files.addFile("/w/d/neighbour.jpg", std::string(30000, 'x'));
  fake.files.addFile("/w/d/payload.jpg", image());
  fake.files.addFile("/w/z/after.jpg", image());
  fake.files.addFile("/outside/neighbour.jpg", image(true));
  bool swapped = false;
  auto hook = [&](std::string_view path) {
    if (!swapped && path == native("/w/d/neighbour.jpg")) {
      swapped = true;
      fake.files.remove("/w/d");
      fake.files.addLink("/w/d", "/outside");
    }
  };
  (GetParam() == When::BeforeSize ? fake.files.beforeSize : fake.files.beforeOpen) = hook;

  EXPECT_EQ(runScan(fake.platform()), 0);

  ASSERT_TRUE(swapped);
  EXPECT_NE(fake.console.output.find("\rEXE: before.jpg\r\n\rEXE: after.jpg\r\n"), std::string::npos)
      << fake.console.output;
  EXPECT_EQ(fake.files.content("/w/Direvive.log"),
            "EXE: " + native("/w/a/before.jpg") + "\r\nEXE: " + native("/w/z/after.jpg") + "\r\n");
  EXPECT_NE(fake.console.errors.find("0 directories could not be listed and 2 files could not be read"),
            std::string::npos)
      << fake.console.errors;
  EXPECT_EQ(fake.files.openFiles, 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, SwappedDirectory, ::testing::Values(When::BeforeSize, When::BeforeOpen),
                         [](const ::testing::TestParamInfo<When>& moment) {
                           return std::string(moment.param == When::BeforeSize ? "BeforeSize" : "BeforeOpen");
                         });

}  // namespace
}  // namespace direvive
