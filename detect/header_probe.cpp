#include "detect/header_probe.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <string>

namespace direvive {
namespace {

constexpr std::string_view kSignature = "MZ";
// COFF Machine values, low byte first: Intel 386 (0x014C) and x64 (0x8664).
constexpr std::string_view kI386Machine = "\x4c\x01";
constexpr std::string_view kX64Machine = "\x64\x86";
// Only the first 330 bytes are searched for a Machine field.
constexpr std::int32_t kMachineSearchSize = 330;
// Characteristics lies 18 bytes after Machine; its high byte is the test
// byte and its bit 0x20 is the image flag 0x2000 that marks a DLL.
constexpr std::int32_t kCharacteristicsHighByteOffset = 19;
constexpr unsigned char kDllFlagInHighByte = 0x20;

constexpr int kBrightWhite = 15;
constexpr int kLightGrey = 7;
constexpr int kBlack = 0;

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;
constexpr std::uint64_t kLowSevenBits = 0x7f7f7f7f7f7f7f7fu;

// Eight bytes from `at`, the first in the lowest byte on every machine.
std::uint64_t loadEight(const unsigned char* at) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, at, sizeof word);
  } else {
    for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  }
  return word;
}

// 0x80 in the place of each zero byte of `word`, 0 elsewhere. Exact, unlike
// the shorter form whose borrow marks bytes above a zero.
std::uint64_t zeroBytes(std::uint64_t word) {
  return ~(((word & kLowSevenBits) + kLowSevenBits) | word | kLowSevenBits);
}

}  // namespace

// Eight start positions per step, testing the pattern's first two bytes at
// once, so a block without the pattern costs a few dozen steps rather than
// one comparison per byte.
std::int32_t findBytes(std::string_view pattern, const unsigned char* block, std::int32_t size) {
  assert(!pattern.empty());
  const auto length = static_cast<std::int32_t>(pattern.size());
  const std::int32_t lastStart = size - length;
  const auto matchesAt = [&](std::int32_t start) {
    return std::memcmp(block + start, pattern.data(), pattern.size()) == 0;
  };
  std::int32_t start = 0;
  if (length >= 2) {
    const std::uint64_t first = kEveryByte * static_cast<unsigned char>(pattern[0]);
    const std::uint64_t second = kEveryByte * static_cast<unsigned char>(pattern[1]);
    // Both loads stay within the first `size` bytes.
    for (; start + 9 <= size && start <= lastStart; start += 8) {
      // A byte of the two differences ORed is zero only where both match.
      std::uint64_t hits = zeroBytes((loadEight(block + start) ^ first) | (loadEight(block + start + 1) ^ second));
      for (; hits != 0; hits &= hits - 1) {
        const std::int32_t at = start + std::countr_zero(hits) / 8;
        if (at > lastStart) return 0;
        if (matchesAt(at)) return at + 1;
      }
    }
  }
  for (; start <= lastStart; ++start) {
    if (block[start] == static_cast<unsigned char>(pattern[0]) && matchesAt(start)) return start + 1;
  }
  return 0;
}

std::optional<FindingKind> classifyHeader(const HeaderBlock& block) {
  if (findBytes(kSignature, block.data(), static_cast<std::int32_t>(kSignature.size())) == 0) return std::nullopt;
  const std::int32_t i386 = findBytes(kI386Machine, block.data(), kMachineSearchSize);
  // With both pairs present the earlier one is taken for the Machine field,
  // so an x64 pair matters only where it ends before the i386 pair starts.
  const std::int32_t x64 = findBytes(kX64Machine, block.data(), i386 != 0 ? i386 : kMachineSearchSize);
  std::int32_t position = i386;
  if (position == 0 || (x64 != 0 && x64 < position)) position = x64;
  if (position == 0) return FindingKind::Exe;
  // A pair too near the end has its test byte outside the block: nothing
  // says DLL, so the find stays an EXE.
  const std::int32_t testOffset = position - 1 + kCharacteristicsHighByteOffset;
  if (testOffset >= static_cast<std::int32_t>(kHeaderBlockSize)) return FindingKind::Exe;
  return (block[static_cast<std::size_t>(testOffset)] & kDllFlagInHighByte) != 0 ? FindingKind::Dll
                                                                                  : FindingKind::Exe;
}

std::string_view filePart(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) {
    path.remove_prefix(cut + 1);
  } else if (!path.empty() && path.front() == '"') {
    path.remove_prefix(1);
  }
  return path.substr(0, path.find('"'));
}

void inspectFile(std::string_view path, ScanState& state, FileSystem& files, Console& console) {
  if (path.empty()) return;
  const FileHandle file = files.openForReading(path);
  if (!file.valid()) return;
  HeaderBlock block{};
  // How much the read delivered does not matter: what it left out stays 0.
  files.readStart(file, block.data(), block.size());
  files.close(file);

  const std::optional<FindingKind> kind = classifyHeader(block);
  if (!kind) return;
  ++state.executablesFound;
  if (*kind == FindingKind::Dll) ++state.dllsFound;

  std::string line = "\r";
  line += kindText(*kind);
  line += ": ";
  line += state.showFullPaths ? path : filePart(path);

  // The record first, so no clean-up can fall between a line on the screen
  // and its record; once the run is ending nothing more is reported.
  if (!state.findingLog.logFinding(*kind, path)) return;
  // A DLL line keeps the colour of the moment: the console's own colours on
  // the first find of a run, light grey after any other.
  if (*kind == FindingKind::Exe) console.setColour(kBrightWhite, kBlack);
  console.printLine(line);
  state.findingLog.findingShown();
  console.setColour(kLightGrey, kBlack);
}

}  // namespace direvive
