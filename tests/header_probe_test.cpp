/*
 * Checks the header probe's pure pieces and how findings are reported. classifyHeader and
 * findBytes get HeaderBlock values built from zeroes plus byte patches at fixed offsets. filePart
 * is checked against the names each platform allows. reportFinding runs through the Report fixture
 * on a fake console and file system, so the screen, the counters and the log can be compared
 * exactly; the log is written only between openFindingLog and closeFindingLog.
 */
#include "detect/header_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_file_system.h"
#include "tests/fakes/pe_image.h"

namespace direvive {
namespace {

using testing::FakeConsole;
using testing::FakeFileSystem;
using testing::ImageKind;
using testing::kMz;
using testing::Machine;
using testing::mzOnly;
using testing::native;
using testing::Patch;
using testing::peImage;
using testing::withPatches;

const std::string& kI386 = testing::kI386Machine;
const std::string& kX64 = testing::kX64Machine;

// Anything not patched stays zero, and an all-zero block classifies as no finding. Patch offsets
// are offsets into the block.
HeaderBlock blockWith(const std::vector<Patch>& patches) {
  const std::string bytes = withPatches(HeaderBlock{}.size(), patches);
  HeaderBlock block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(bytes[i]);
  return block;
}
std::string byte(unsigned value) { return std::string(1, static_cast<char>(value)); }

struct ClassifyCase {
  const char* what;
  std::vector<Patch> patches;
  std::optional<FindingKind> expected;
};

// The cases pin the rules: "MZ" must sit at offset 0, the first machine pair found decides, and
// the byte 19 past that pair's start is the flag, where only bit 0x20 counts. For example, a pair
// at 132 has its flag at 151: 0x21 and 0xA0 give Dll, while 0xDF gives Exe. A pair at 320 tests
// the block's last byte, 339. A pair whose flag would lie past the block, or no pair at all, still
// gives Exe.
TEST(HeaderProbe, ClassifiesBlocks) {
  const std::optional<FindingKind> none;
  const ClassifyCase cases[] = {
      {"all zero", {}, none},
      {"signature alone", {{0, kMz}}, FindingKind::Exe},
      {"signature reversed", {{0, "ZM"}}, none},
      {"signature at offset 1", {{1, kMz}}, none},
      {"i386 with DLL flag", {{0, kMz}, {132, kI386}, {151, byte(0x21)}}, FindingKind::Dll},
      {"i386 without DLL flag", {{0, kMz}, {132, kI386}, {151, byte(0x01)}}, FindingKind::Exe},
      {"x64 with DLL flag", {{0, kMz}, {132, kX64}, {151, byte(0x20)}}, FindingKind::Dll},
      {"x64 without DLL flag", {{0, kMz}, {132, kX64}, {151, byte(0x00)}}, FindingKind::Exe},
      {"only bit 0x20 counts (0xA0)", {{0, kMz}, {132, kI386}, {151, byte(0xA0)}}, FindingKind::Dll},
      {"only bit 0x20 counts (0xDF)", {{0, kMz}, {132, kI386}, {151, byte(0xDF)}}, FindingKind::Exe},
      {"first occurrence decides", {{0, kMz}, {64, kI386}, {83, byte(0)}, {132, kI386}, {151, byte(0x20)}},
       FindingKind::Exe},
      {"first occurrence decides (DLL)", {{0, kMz}, {64, kI386}, {83, byte(0x20)}, {132, kI386}}, FindingKind::Dll},
      {"pair at 320 tests the last byte", {{0, kMz}, {320, kX64}, {339, byte(0x20)}}, FindingKind::Dll},
      {"pair at 321 has its test byte past the block", {{0, kMz}, {321, kI386}}, FindingKind::Exe},
      {"pair at 329 alone", {{0, kMz}, {329, kI386}}, FindingKind::Exe},
      {"both pairs: the lower decides (x64 first)", {{0, kMz}, {100, kX64}, {119, byte(0x20)}, {200, kI386}},
       FindingKind::Dll},
      {"both pairs: the lower decides (i386 first)", {{0, kMz}, {100, kI386}, {200, kX64}, {219, byte(0x20)}},
       FindingKind::Exe},
      {"both pairs: x64 right before i386 decides", {{0, kMz}, {100, kX64}, {102, kI386}, {119, byte(0x20)}},
       FindingKind::Dll},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(classifyHeader(blockWith(c.patches)), c.expected) << c.what;
  }
}

// findBytes answers one more than the offset of the first match, or 0 for none, and a match counts
// only if all of it lies within the size. On "MZxMZ", size 1 gives 0 and size 2 gives 1. From
// offset 1 with size 4 the bytes are "ZxMZ", so the match at 2 gives 3. Zero and negative sizes
// find nothing.
TEST(HeaderProbe, FindBytesLooksOnlyWithinTheGivenSize) {
  const unsigned char block[] = {'M', 'Z', 'x', 'M', 'Z'};
  EXPECT_EQ(findBytes("MZ", block, 1), 0);
  EXPECT_EQ(findBytes("MZ", block, 2), 1);
  EXPECT_EQ(findBytes("MZ", block + 1, 2), 0);
  EXPECT_EQ(findBytes("MZ", block, 5), 1);
  EXPECT_EQ(findBytes("MZ", block + 1, 4), 3);
  EXPECT_EQ(findBytes("MZ", block + 1, 3), 0);
  EXPECT_EQ(findBytes("MZ", block, 0), 0);
  EXPECT_EQ(findBytes("MZ", block, -5), 0);

  // A machine search covers 330 bytes: a pair starting at 328 is the last
  // one it can find.
  EXPECT_EQ(findBytes(kI386, blockWith({{328, kI386}}).data(), 330), 329);
  EXPECT_EQ(findBytes(kI386, blockWith({{329, kI386}}).data(), 330), 0);
}

// The search skips ahead to each occurrence of the first byte: a pair in the
// last bytes, among lone halves of the pair, or cut off by the size must each
// be found (or not) exactly as one start at a time would.
TEST(HeaderProbe, FindBytesFindsTheFirstPairWhereverItLies) {
  // The fillers surround the pair with zeroes, with lone copies of its first byte, or with lone
  // copies of its second, and the pair is tried at every start where it fits.
  for (const unsigned filler : {0x00u, 0x4cu, 0x01u}) {
    for (std::int32_t at = 0; at + 2 <= static_cast<std::int32_t>(kHeaderBlockSize); ++at) {
      HeaderBlock block{};
      block.fill(static_cast<unsigned char>(filler));
      block[static_cast<std::size_t>(at)] = 0x4c;
      block[static_cast<std::size_t>(at) + 1] = 0x01;
      const std::int32_t whole = kHeaderBlockSize;
      SCOPED_TRACE(::testing::Message() << "filler " << filler << ", pair at " << at);
      // The pair at `at` is reported as at + 1 both with the whole block and with a size ending on
      // its last byte, but not with one byte less.
      EXPECT_EQ(findBytes(kI386, block.data(), whole), at + 1);
      EXPECT_EQ(findBytes(kI386, block.data(), at + 2), at + 1);
      EXPECT_EQ(findBytes(kI386, block.data(), at + 1), 0);
      EXPECT_EQ(findBytes(kX64, block.data(), whole), 0);
      // A longer pattern whose last byte lies just past the size.
      if (at + 3 <= whole) {
        block[static_cast<std::size_t>(at) + 2] = 'x';
        EXPECT_EQ(findBytes(std::string("\x4c\x01x", 3), block.data(), at + 2), 0);
        EXPECT_EQ(findBytes(std::string("\x4c\x01x", 3), block.data(), at + 3), at + 1);
      }
      // A later copy never wins over the first.
      if (at + 4 <= whole) {
        block[static_cast<std::size_t>(at) + 2] = 0x4c;
        block[static_cast<std::size_t>(at) + 3] = 0x01;
        EXPECT_EQ(findBytes(kI386, block.data(), whole), at + 1);
      }
    }
  }
  // A one-byte pattern in the last byte gives 3, and a pattern as long as the size can match only
  // at offset 0, giving 1.
  const unsigned char threeBytes[] = {'a', 'M', 'Z'};
  EXPECT_EQ(findBytes("Z", threeBytes, 3), 3);
  EXPECT_EQ(findBytes("aMZ", threeBytes, 3), 1);
}

// On Windows a name cannot hold "\\", "/" or a double quote; on POSIX both
// "\\" and the quote are part of a name, and cutting there would show a
// harmless name for a payload ("evil.bin\\innocent.txt").
TEST(HeaderProbe, FilePartIsTheNameThePlatformGivesTheFile) {
  const bool windows = kPathSeparator == '\\';
  const struct {
    std::string_view path;
    std::string_view windows;
    std::string_view posix;
  } cases[] = {
      {"/w/sub/photo.jpg", "photo.jpg", "photo.jpg"},
      {"C:\\w\\photo.jpg", "photo.jpg", "C:\\w\\photo.jpg"},
      {"/w/evil.bin\\innocent.txt", "innocent.txt", "evil.bin\\innocent.txt"},
      {"/w/say \"hi\".jpg", "say ", "say \"hi\".jpg"},
      {"\"quoted.bin", "quoted.bin", "\"quoted.bin"},
      {"plain", "plain", "plain"},
      {"/w/", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filePart(c.path), windows ? c.windows : c.posix) << c.path;
}

// "/w" exists from the start so the finding log can be created there; report turns a slash path
// into the native form first.
class Report : public ::testing::Test {
 protected:
  Report() { files.addDirectory("/w"); }
  void report(FindingKind kind, std::string_view slashPath) { reportFinding(kind, native(slashPath), state, console); }

  FakeFileSystem files;
  FakeConsole console;
  // state is built from files, so it must stay declared after files to be constructed after it.
  ScanState state{files};
};

// The screen shows only the file part, while the log keeps the full native path. executablesFound
// counts DLLs too, but dllsFound counts only DLLs. Only the Exe line is preceded by 15/0, and 7/0
// follows each line.
TEST_F(Report, CountsLogsAndShowsEachKind) {
  state.findingLog.openFindingLog(files.openStart());
  report(FindingKind::Exe, "/w/a/photo.jpg");
  report(FindingKind::Dll, "/w/lib.png");
  state.findingLog.closeFindingLog();

  EXPECT_EQ(console.transcript, "{15/0}\rEXE: photo.jpg\r\n{7/0}\rDLL: lib.png\r\n{7/0}");
  EXPECT_EQ(state.executablesFound, 2);
  EXPECT_EQ(state.dllsFound, 1);
  EXPECT_EQ(files.content("/w/Direvive.log"),
            "EXE: " + native("/w/a/photo.jpg") + "\r\nDLL: " + native("/w/lib.png") + "\r\n");
}

TEST_F(Report, FullPathsWhenAskedAndFileNamesOtherwise) {
  report(FindingKind::Exe, "/w/say \"hi\".jpg");
  state.showFullPaths = true;
  report(FindingKind::Exe, "/w/say \"hi\".jpg");
  const std::string bare = kPathSeparator == '/' ? "say \"hi\".jpg" : "say ";
  EXPECT_EQ(console.output, "\rEXE: " + bare + "\r\n\rEXE: " + native("/w/say \"hi\".jpg") + "\r\n");
  EXPECT_EQ(console.reportedNames, (std::vector<std::string>{bare, native("/w/say \"hi\".jpg")}));
}

// A line break in a name or a directory's name would end the line early
// and could forge a line or a record of its own.
TEST_F(Report, LineBreaksInNamesShowAsEscapesOnTheScreenAndInTheLog) {
  if (kPathSeparator != '/') GTEST_SKIP() << "Windows names cannot hold CR or LF";
  const std::string forged = "/w/dir\r\nDLL: /x.bin\r\n/a.jpg\rEXE: b.jpg";
  state.findingLog.openFindingLog(files.openStart());
  report(FindingKind::Exe, forged);
  state.showFullPaths = true;
  report(FindingKind::Exe, forged);
  state.findingLog.closeFindingLog();
  // Without full paths, only what follows the last slash is shown, "a.jpg\rEXE: b.jpg", with its
  // CR written as \x0D. In the full path every CR and LF is escaped the same way. The log gets the
  // escaped full path for both reports, whatever showFullPaths says.
  EXPECT_EQ(console.output,
            "\rEXE: a.jpg\\x0DEXE: b.jpg\r\n"
            "\rEXE: /w/dir\\x0D\\x0ADLL: /x.bin\\x0D\\x0A/a.jpg\\x0DEXE: b.jpg\r\n");
  const std::string record = "EXE: /w/dir\\x0D\\x0ADLL: /x.bin\\x0D\\x0A/a.jpg\\x0DEXE: b.jpg\r\n";
  EXPECT_EQ(files.content("/w/Direvive.log"), record + record);
}

}  // namespace
}  // namespace direvive
