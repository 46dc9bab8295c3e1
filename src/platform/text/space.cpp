#include "platform/text/space.h"

#include <array>

namespace qorm2 {
namespace {

// The UTF-8 forms of the white space beyond ASCII.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// spaceLengthAt is the length of the white space that text starts (atEnd: ends)
// with, or 0. Each space is a whole UTF-8 sequence that begins with a lead byte,
// so matching the byte forms at either end finds exactly the spaces a UTF-8
// decoder would see there.
std::size_t spaceLengthAt(std::string_view text, bool atEnd) noexcept {
  if (isAsciiSpace(atEnd ? text.back() : text.front())) return 1;
  for (std::string_view space : unicodeSpaces) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t n = spaceLengthAt(text, false);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = spaceLengthAt(text, true);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace qorm2
