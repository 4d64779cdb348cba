#include "detect/header_probe.h"

#include <cassert>
#include <cstring>
#include <string>

#include "detect/shown_name.h"
#include "platform/file_system.h"

namespace direvive {
namespace {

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

}  // namespace

// memchr finds candidates for the first byte many at a time, so a block
// without the pattern costs a few vector steps, not a comparison per byte.
std::int32_t findBytes(std::string_view pattern, const unsigned char* block, std::int32_t size) {
  assert(!pattern.empty());
  const auto length = static_cast<std::int32_t>(pattern.size());
  const unsigned char first = static_cast<unsigned char>(pattern[0]);
  for (std::int32_t start = 0; start <= size - length; ++start) {
    const void* hit = std::memchr(block + start, first, static_cast<std::size_t>(size - length - start + 1));
    if (hit == nullptr) return 0;
    start = static_cast<std::int32_t>(static_cast<const unsigned char*>(hit) - block);
    if (std::memcmp(block + start, pattern.data(), pattern.size()) == 0) return start + 1;
  }
  return 0;
}

std::optional<FindingKind> classifyHeader(const HeaderBlock& block) {
  if (findBytes(kSignature, block.data(), static_cast<std::int32_t>(kSignature.size())) == 0) return std::nullopt;
  const std::int32_t i386 = findBytes(kI386Machine, block.data(), kMachineSearchSize);
  const std::int32_t x64 = findBytes(kX64Machine, block.data(), kMachineSearchSize);
  // With both pairs present the earlier one is taken for the Machine field.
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
  // A backslash or a double quote is part of a POSIX name: cutting there
  // would show another name than the file's.
  if constexpr (kPathSeparator == '/') return path.substr(path.rfind('/') + 1);
  const std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) {
    path.remove_prefix(cut + 1);
  } else if (!path.empty() && path.front() == '"') {
    path.remove_prefix(1);
  }
  return path.substr(0, path.find('"'));
}

void reportFinding(FindingKind kind, std::string_view path, ScanState& state, Console& console) {
  ++state.executablesFound;
  if (kind == FindingKind::Dll) ++state.dllsFound;

  std::string lead = "\r";
  lead += kindText(kind);
  lead += ": ";
  std::string name;
  escapeLineBreaks(state.showFullPaths ? path : filePart(path), name);

  // The record first, so no clean-up can fall between a line on the screen
  // and its record; once the run is ending nothing more is reported.
  if (!state.findingLog.logFinding(kind, path)) return;
  // A DLL line keeps the colour of the moment: the console's own colours on
  // the first find of a run, light grey after any other.
  if (kind == FindingKind::Exe) console.setColour(kBrightWhite, kBlack);
  console.printReport(lead, name);
  state.findingLog.findingShown();
  console.setColour(kLightGrey, kBlack);
}

}  // namespace direvive
