// What makes a find, in one place: which files are candidates (a size
// window and four excluded extensions), how many of their first bytes are
// read, and the signature those bytes begin with. The probe classifies,
// the driver filters, the log refuses to write into an executable, the
// help text tells the user: all from these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace direvive {

// Both bounds are exclusive; 20012, not 20000, is the tool's own choice.
inline constexpr std::int64_t kMinCandidateSizeExclusive = 20012;
inline constexpr std::int64_t kMaxCandidateSizeExclusive = std::int64_t{1} << 24;
// Tested in this order, ASCII case ignored.
inline constexpr std::array<std::string_view, 4> kExcludedExtensions = {".exe", ".dll", ".sys", ".cpl"};
inline constexpr std::size_t kHeaderBlockSize = 340;
inline constexpr std::string_view kSignature = "MZ";

// Whether a file of this size and name has its first bytes read. The
// extension test looks at the name's last four bytes; a shorter name is
// judged whole, which says what its path's end would say: a path ends in
// a separator and the name, and no extension holds a separator.
bool isCandidate(std::int64_t size, std::string_view name);

// Whether these first bytes of a file are the signature's.
bool beginsLikeExecutable(std::string_view firstBytes);

}  // namespace direvive
