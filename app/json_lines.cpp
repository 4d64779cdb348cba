#include "app/json_lines.h"

#include <nlohmann/json.hpp>

#include "platform/file_system.h"

namespace direvive {
namespace {

using Json = nlohmann::ordered_json;

// Strict UTF-8 (RFC 3629): no overlong form, no surrogate, nothing past
// U+10FFFF. What the JSON library would refuse to write is refused here.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    std::uint32_t least = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2, point = lead & 0x1fu, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3, point = lead & 0x0fu, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4, point = lead & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3fu);
    }
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// The path under `key`, or its bytes in base64 under `key` + "_base64".
void putPath(Json& object, const std::string& key, std::string_view path) {
  if (validUtf8(path)) {
    object[key] = std::string(path);
  } else {
    object[key + "_base64"] = base64(pathBytes(path));
  }
}

// Compact, and every character past ASCII as \uXXXX: no name can act on a
// terminal or meet a code page.
std::string line(const Json& object) {
  std::string text = object.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace

std::string jsonFind(FindingKind kind, std::string_view path) {
  Json object;
  object["find"] = std::string(kindText(kind));
  putPath(object, "path", path);
  return line(object);
}

std::string jsonNotLookedAt(std::string_view path, std::string_view reason) {
  Json object;
  putPath(object, "not_looked_at", path);
  object["reason"] = std::string(reason);
  return line(object);
}

std::string jsonSummary(const JsonSummary& summary) {
  Json counts;
  counts["files"] = summary.files;
  counts["finds"] = summary.finds;
  counts["exe"] = summary.finds - summary.dlls;
  counts["dll"] = summary.dlls;
  counts["not_looked_at"] = summary.notLookedAt;
  // The summary's own figure: whole hundredths, cut, not rounded.
  counts["seconds"] = static_cast<double>(summary.elapsedMs / 10) / 100.0;
  counts["log"] = summary.everyFindLogged;
  Json object;
  object["summary"] = std::move(counts);
  return line(object);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[group >> 18 & 0x3f];
    text += kAlphabet[group >> 12 & 0x3f];
    text += left > 1 ? kAlphabet[group >> 6 & 0x3f] : '=';
    text += left > 2 ? kAlphabet[group & 0x3f] : '=';
  }
  return text;
}

// Windows hands names up as UTF-8, a lone surrogate (which UTF-16 names may
// hold) written as its three-byte form; UTF-16LE is the name the system
// holds. Any other invalid sequence, which Windows never gives, keeps its
// bytes.
std::string pathBytes(std::string_view path) {
  if constexpr (kPathSeparator == '/') {
    return std::string(path);
  } else {
    std::string units;
    const auto put = [&units](std::uint32_t unit) {
      units += static_cast<char>(unit & 0xff);
      units += static_cast<char>(unit >> 8 & 0xff);
    };
    for (std::size_t i = 0; i < path.size();) {
      const auto lead = static_cast<unsigned char>(path[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
      if (length == 0 || i + length > path.size()) return std::string(path);
      std::uint32_t point = length == 1 ? lead : lead & (0x7fu >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(path[i + k]);
        if ((next & 0xc0) != 0x80) return std::string(path);
        point = point << 6 | (next & 0x3fu);
      }
      if (point >= 0x10000) {
        put(0xd800 + ((point - 0x10000) >> 10));
        put(0xdc00 + ((point - 0x10000) & 0x3ff));
      } else {
        put(point);
      }
      i += length;
    }
    return units;
  }
}

}  // namespace direvive
