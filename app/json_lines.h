// The run as JSON Lines for scripts (--json): one object per line, compact,
// ASCII only, each ending in LF. A path goes out with its exact bytes: as a
// JSON string when they are valid UTF-8, else in base64 under a key of its
// own. What is reported, and in which order, is the driver's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "detect/finding_log.h"

namespace direvive {

struct JsonSummary {
  std::int64_t files = 0;
  std::int64_t finds = 0;
  std::int64_t dlls = 0;
  std::int64_t notLookedAt = 0;
  std::uint32_t elapsedMs = 0;
  bool everyFindLogged = false;
};

// {"find":"EXE","path":P}
std::string jsonFind(FindingKind kind, std::string_view path);
// {"not_looked_at":P,"reason":R}
std::string jsonNotLookedAt(std::string_view path, std::string_view reason);
// {"summary":{"files":N,"finds":N,"exe":N,"dll":N,"not_looked_at":N,"seconds":S,"log":B}}
std::string jsonSummary(const JsonSummary& summary);

// RFC 4648 base64, padded.
std::string base64(std::string_view bytes);
// The bytes a path in base64 stands for: the path's own bytes on POSIX; on
// Windows the UTF-16LE of the name the system holds.
std::string pathBytes(std::string_view path);

}  // namespace direvive
