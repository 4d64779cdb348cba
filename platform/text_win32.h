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

// A UTF-8 path in the form the wide file calls take: as it is while it is
// short, with "\\?\" (or "\\?\UNC\") in front once it comes near the classic
// 260-character limit, so depth never hides a file. `suffix` is appended
// first (the "*" of a search).
// The system's words for an error code, in UTF-8, without a final period
// or line end.
std::string errorText(unsigned long error);

void toWidePath(std::string_view utf8, std::wstring& path, std::wstring_view suffix = {});

}  // namespace direvive::win32
