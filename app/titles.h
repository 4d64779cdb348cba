// The lines that name the tool: shown at the start of every run and by
// --help and --version, so they are written in one place.
#pragma once

#include <string_view>

namespace direvive {

inline constexpr std::string_view kTitle = "Direvive v1.11";
inline constexpr std::string_view kTagline =
    "Disguised executable finder  -  scans every file below the current directory";

}  // namespace direvive
