#include "platform/text/escape.h"

#include <cstdint>

#include "platform/text/utf8.h"

namespace qorm2 {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, std::string_view prefix, std::uint8_t v) {
  out.append(prefix);
  out += hexDigits[v >> 4];
  out += hexDigits[v & 15];
}

void appendCodePoint(std::string& out, char32_t r) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(r >> shift) & 15];
}

// isBidiControl: the characters Unicode gives the Bidi_Control property. Each
// changes the order in which the text after it is shown, up to the end of the line.
constexpr bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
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
    const utf8::Decoded d = utf8::decode(text.substr(i));
    if (d.Length == 0) {
      appendHexByte(out, "\\x", c);  // not UTF-8: a byte of its own
      ++i;
    } else if (d.CodePoint <= 0x9F || isBidiControl(d.CodePoint)) {
      appendCodePoint(out, d.CodePoint);  // C1 controls (U+0080..U+009F) and the bidirectional ones
      i += d.Length;
    } else {
      out.append(text.substr(i, d.Length));
      i += d.Length;
    }
  }
  return out;
}

}  // namespace qorm2
