// Bytes as lowercase hexadecimal, for names and tokens (never for secrets).
#pragma once

#include <string>

#include "platform/bytes.h"

namespace qorm2 {

inline std::string hexEncode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace qorm2
