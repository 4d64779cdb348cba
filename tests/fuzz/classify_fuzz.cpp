// Any header block, any delivered length: the fetch delivers exactly what
// the read gave, the probe reads nothing outside the block, and its
// verdict is the one a plain reading of the rules gives.
// AddressSanitizer catches a read past a block allocated to its exact size.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "detect/candidate.h"
#include "detect/header_probe.h"
#include "prefetch/plain_source.h"
#include "tests/fakes/fake_file_system.h"

namespace {

using direvive::FindingKind;

// The first pair at or after offset 0 that starts below 329 is the Machine
// field, whichever of the two it is; its Characteristics high byte is 19
// bytes on, and a byte past the block says nothing.
std::optional<FindingKind> plainVerdict(const unsigned char* b) {
  if (b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  for (int k = 0; k <= 328; ++k) {
    const bool i386 = b[k] == 0x4c && b[k + 1] == 0x01;
    const bool x64 = b[k] == 0x64 && b[k + 1] == 0x86;
    if (!i386 && !x64) continue;
    if (k + 19 >= 340) return FindingKind::Exe;
    return (b[k + 19] & 0x20) != 0 ? FindingKind::Dll : FindingKind::Exe;
  }
  return FindingKind::Exe;
}

std::int32_t plainFind(const unsigned char* pattern, std::int32_t length, const unsigned char* block,
                       std::int32_t size) {
  for (std::int32_t start = 0; start + length <= size; ++start) {
    if (std::memcmp(block + start, pattern, static_cast<std::size_t>(length)) == 0) return start + 1;
  }
  return 0;
}

bool anyFile(std::int64_t, std::string_view) { return true; }

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "verdict differs: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first two bytes: how much the read delivers (up to a little past
  // the block, which the probe must not ask for) and a pattern length.
  const std::size_t delivered = (data[0] | (data[1] & 0x01) << 8) % 345;
  const auto patternLength = static_cast<std::int32_t>(1 + (data[1] >> 1) % 4);
  const std::uint8_t* content = data + 2;
  const std::size_t contentSize = size - 2;

  // The block as the probe fills it: zeroed, then what the read delivered.
  auto block = std::make_unique<direvive::HeaderBlock>();
  block->fill(0);
  std::memcpy(block->data(), content, std::min({delivered, contentSize, block->size()}));
  require(direvive::classifyHeader(*block) == plainVerdict(block->data()), "classifyHeader");

  // findBytes over a buffer of exactly the size it may use.
  if (contentSize > static_cast<std::size_t>(patternLength)) {
    const std::uint8_t* pattern = content;
    const auto searched = static_cast<std::int32_t>(std::min<std::size_t>(contentSize - patternLength, 400));
    auto exact = std::make_unique<unsigned char[]>(static_cast<std::size_t>(searched));
    std::memcpy(exact.get(), content + patternLength, static_cast<std::size_t>(searched));
    const std::string patternText(reinterpret_cast<const char*>(pattern), static_cast<std::size_t>(patternLength));
    require(direvive::findBytes(patternText, exact.get(), searched) ==
                plainFind(pattern, patternLength, exact.get(), searched),
            "findBytes");
  }

  // The fetch of a file whose read delivers only part of it: exactly
  // what was delivered, never past the block, and the rest left as it was.
  direvive::testing::FakeFileSystem files;
  files.addFile("/w/candidate.jpg", std::string(reinterpret_cast<const char*>(content), contentSize));
  files.limitRead("/w/candidate.jpg", delivered);
  direvive::PlainSource source(files, {&anyFile, direvive::kHeaderBlockSize, direvive::LeaseWait::Yes});
  auto fetched = std::make_unique<direvive::HeaderBlock>();
  fetched->fill(0);
  direvive::Fetch entry;
  entry.directory = files.openStart().place;
  entry.name = "candidate.jpg";
  entry.header = fetched->data();
  const std::atomic<bool> goOn{false};
  source.fetch(std::span<direvive::Fetch>(&entry, 1), goOn);
  require(entry.candidate && !entry.trouble, "fetch: a candidate read");
  require(entry.length == std::min({delivered, contentSize, block->size()}), "fetch: length");
  require(*fetched == *block, "fetch: bytes");
  return 0;
}
