/*
 * Decides from a file's size and name whether its first bytes get read, and whether those bytes
 * begin with the signature.
 */
#include "detect/candidate.h"

namespace direvive {
namespace {

// ASCII lower-casing: no other byte can match an excluded extension.
bool hasExcludedExtension(std::string_view name) {
  // Takes the last four bytes, or the whole name if shorter: "Setup.DLL" gives ".DLL", lowered to
  // ".dll", a match.
  const std::string_view tail = name.substr(name.size() < 4 ? 0 : name.size() - 4);
  char lowered[4];
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view ext(lowered, tail.size());
  for (std::string_view excluded : kExcludedExtensions) {
    if (ext == excluded) return true;
  }
  return false;
}

}  // namespace

bool isCandidate(std::int64_t size, std::string_view name) {
  return size > kMinCandidateSizeExclusive && size < kMaxCandidateSizeExclusive && !hasExcludedExtension(name);
}

// Fewer bytes than the signature never match.
bool beginsLikeExecutable(std::string_view firstBytes) { return firstBytes.starts_with(kSignature); }

}  // namespace direvive
