// Text at the edge of the Win32 layer: UTF-8 above it, UTF-16 in the wide
// calls, the ANSI code page in redirected output and in the log. Every
// function fills a caller's buffer, so a buffer kept across calls stops
// allocating once it has grown.
#pragma once

#include <string>
#include <string_view>

namespace direvive::win32 {

void toWide(std::string_view utf8, std::wstring& wide);
void toUtf8(std::wstring_view wide, std::string& utf8);
// Characters the code page cannot hold become its default character, as
// the 8-bit calls would show them.
void toAnsi(std::wstring_view wide, std::string& ansi);

// The system's words for an error code, in UTF-8, without a final period
// or line end.
std::string errorText(unsigned long error);

// A UTF-8 path in the form the wide file calls take, always with "\\?\"
// (or "\\?\UNC\") in front: without it the system trims a final dot or
// space, takes "con.jpg" or "nul" for a device and holds paths to 260
// characters, so it would open another file than the one listed, or none.
// "/" becomes "\", since the prefix turns off that clean-up too. A path
// that is not already full (relative, or rooted on the current drive) is
// made full by the system first. `suffix` is appended last (the "*" of a
// search).
void toWidePath(std::string_view utf8, std::wstring& path, std::wstring_view suffix = {});

}  // namespace direvive::win32
