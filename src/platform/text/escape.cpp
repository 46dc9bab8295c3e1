#include "platform/text/escape.h"

#include <cstdint>

namespace qorm2 {
namespace {

// utf8SequenceLength is the length of the valid UTF-8 sequence at the start of
// s, or 0 when it does not start with one (overlong forms and surrogates included).
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void appendHexByte(std::string& out, std::string_view prefix, std::uint8_t v) {
  static const char hex[] = "0123456789abcdef";
  out.append(prefix);
  out += hex[v >> 4];
  out += hex[v & 15];
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      appendHexByte(out, "\\x", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      appendHexByte(out, "\\u00", static_cast<std::uint8_t>(text[i + 1]));  // U+0080..U+009F
      i += 2;
    } else if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      if (c <= 0x9F) {
        appendHexByte(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
  }
  return out;
}

}  // namespace qorm2
