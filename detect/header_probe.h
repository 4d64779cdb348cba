// The header probe: decides from a candidate's first 340 bytes whether it is
// a disguised executable and of which kind, counts and reports the find and
// hands it to the log. The bytes reach it already fetched: which files are
// candidates is candidate.h's rule, and reading them the fetch sources'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "detect/candidate.h"
#include "detect/finding_log.h"
#include "detect/scan_state.h"
#include "platform/console.h"

namespace direvive {

using HeaderBlock = std::array<unsigned char, kHeaderBlockSize>;

// The 1-based position of the first occurrence of `pattern` (non-empty)
// within the first `size` bytes of `block`, or 0. Reads nothing past them.
std::int32_t findBytes(std::string_view pattern, const unsigned char* block, std::int32_t size);

// The verdict on a block: no find, or the kind of the find.
std::optional<FindingKind> classifyHeader(const HeaderBlock& block);

// The name a report line shows when full paths are not wanted. On Windows
// the text after the last "\" or "/", cut before its first double quote;
// elsewhere everything after the last "/".
std::string_view filePart(std::string_view path);

// Counts a find and reports it: its record in the log, then its line.
void reportFinding(FindingKind kind, std::string_view path, ScanState& state, Console& console);

}  // namespace direvive
