// Files that begin like executables, as the probe meets them: the one
// builder every test uses, so the layout of a find is written down once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace direvive::testing {

enum class Machine : std::uint16_t { I386 = 0x014C, X64 = 0x8664 };
enum class ImageKind { Exe, Dll };

// Where a linker puts what the probe reads: e_lfanew (at 0x3C) points to
// the PE signature at 0x80, the COFF Machine follows it, and the high byte
// of Characteristics (0x20 marks a DLL) lies 19 bytes after the Machine.
inline constexpr std::size_t kPeOffset = 0x80;
inline constexpr std::size_t kMachineOffset = 0x84;
inline constexpr std::size_t kCharacteristicsOffset = 0x96;

inline const std::string kMz = "MZ";
inline const std::string kI386Machine("\x4c\x01", 2);
inline const std::string kX64Machine("\x64\x86", 2);

struct Patch {
  std::size_t offset;
  std::string bytes;
};

// `size` zero bytes with the patches laid over them; what lies past the
// end is left out.
inline std::string withPatches(std::size_t size, const std::vector<Patch>& patches) {
  std::string content(size, '\0');
  for (const Patch& patch : patches) {
    for (std::size_t i = 0; i < patch.bytes.size() && patch.offset + i < size; ++i) {
      content[patch.offset + i] = patch.bytes[i];
    }
  }
  return content;
}

inline std::string littleEndian16(unsigned value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF)};
}

// A PE image as linkers write it, zero-padded to `size`. The flags are real
// ones: an x64 EXE has LARGE_ADDRESS_AWARE (0x20) in the low byte of
// Characteristics, so a probe that tested the low byte would call it a DLL.
inline std::string peImage(ImageKind kind, Machine machine = Machine::I386, std::size_t size = 30000) {
  const bool i386 = machine == Machine::I386;
  unsigned characteristics = i386 ? 0x0102 : 0x0022;
  if (kind == ImageKind::Dll) characteristics |= 0x2000;
  return withPatches(size, {
                               {0, kMz},
                               {0x3C, littleEndian16(kPeOffset)},
                               {kPeOffset, std::string("PE\0\0", 4)},
                               {kMachineOffset, littleEndian16(static_cast<unsigned>(machine))},
                               {kMachineOffset + 2, littleEndian16(1)},  // one section
                               {0x94, littleEndian16(i386 ? 0xE0 : 0xF0)},  // optional header size
                               {kCharacteristicsOffset, littleEndian16(characteristics)},
                               {0x98, littleEndian16(i386 ? 0x10B : 0x20B)},  // optional header magic
                           });
}

// "MZ" and zeros: an EXE by its signature alone.
inline std::string mzOnly(std::size_t size = 30000) { return withPatches(size, {{0, kMz}}); }

}  // namespace direvive::testing
