#include "platform/text/escape.h"

#include <cstdint>

#include "platform/text/utf8.h"

namespace qorm2 {
namespace {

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
    const std::size_t n = utf8::sequenceLength(text.substr(i));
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
