// What the Win32 file system makes of one entry of a listing, on its own:
// kept apart so that a test can give it what the system here cannot make
// (Wine makes no file kept online only).
#pragma once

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

// From the attributes and end-of-file a listing gives for the entry.
ListedKind listedKind(std::uint32_t attributes, std::int64_t size);

// A path the user gave, relative or not, as it reads from the directory the
// command was run in (before the directory to scan was entered).
std::string fromCommandDirectory(std::string_view path);

}  // namespace direvive::win32
