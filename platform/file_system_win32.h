// What the Win32 file system makes of one entry of a listing, on its own:
// kept apart so that a test can give it what the system here cannot make
// (Wine makes no file kept online only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace direvive::win32 {

struct ListedKind {
  EntryKind kind = EntryKind::File;
  // A file kept online only: its size as listed; -1 otherwise.
  std::int64_t onlineOnlySize = -1;
};

// From the attributes, reparse tag (0 for none) and end-of-file a listing
// gives for the entry. Kept online only is what only a cloud drive or a
// storage tier can make: a recall attribute, or the offline attribute
// together with such a one's reparse tag. The offline attribute alone any
// user who can write a file can set; such a file is read like any other.
ListedKind listedKind(std::uint32_t attributes, std::uint32_t reparseTag, std::int64_t size);

// The start a command line named, held open from now on: openStart takes
// it instead of the current directory. `prefixed` is its full path in the
// "\\?\" form, `handle` its handle (a HANDLE).
void holdNamedStart(const std::wstring& prefixed, void* handle);

// Reads from the start of a file until `size` bytes or its end: a file
// system may deliver fewer bytes per read than asked (one of direct I/O
// answers what it likes), and a header cut short would misname a find or
// hide it. `readAt(buffer, size, offset)` is one read: the bytes delivered
// (0 at the end), or kReadFailed. A read that fails fails the whole.
template <typename ReadAt>
std::size_t readUntilFull(unsigned char* buffer, std::size_t size, ReadAt readAt) {
  std::size_t total = 0;
  while (total < size) {
    const std::size_t got = readAt(buffer + total, size - total, static_cast<std::uint64_t>(total));
    if (got == kReadFailed) return kReadFailed;
    if (got == 0) break;
    total += got;
  }
  return total;
}

// A path the user gave, relative or not, as it reads from the directory the
// command was run in (before the directory to scan was entered).
std::string fromCommandDirectory(std::string_view path);

}  // namespace direvive::win32
