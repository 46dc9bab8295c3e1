// UTF-8 sequences: how long the one at a position is, what code point it holds,
// and how to write one. Well-formed means what RFC 3629 allows: no overlong
// forms, no surrogates, nothing above U+10FFFF. Everything here is inline and
// cannot fail; the JSON scanner calls it once per non-ASCII character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorm2::utf8 {

// sequenceLength gives the length of the well-formed sequence that starts at p
// (1 to 4, reading at most avail bytes), or 0 when the byte at p starts none.
inline std::size_t sequenceLength(const unsigned char* p, std::size_t avail) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// sequenceLength of the first character of text (which must not be empty).
inline std::size_t sequenceLength(std::string_view text) noexcept {
  return sequenceLength(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

struct Decoded {
  char32_t CodePoint = 0;
  std::size_t Length = 0;  // 0: text does not start with a well-formed sequence
};

// decode reads the sequence at the start of text (which must not be empty).
inline Decoded decode(std::string_view text) noexcept {
  const std::size_t n = sequenceLength(text);
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (n) {
    case 1:
      return {byte(0), 1};
    case 2:
      return {(byte(0) & 0x1f) << 6 | (byte(1) & 0x3f), 2};
    case 3:
      return {(byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f), 3};
    case 4:
      return {(byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f), 4};
    default:
      return {};
  }
}

// The encoding of U+FFFD, which stands in for bytes that are not UTF-8.
inline constexpr std::string_view replacement = "\xef\xbf\xbd";

// append writes r (at most U+10FFFF) to out.
inline void append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

}  // namespace qorm2::utf8
