// The master key the tests use wherever the key's value does not matter.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace qorm2::test {

// Base64 of the 32 bytes 0x00..0x1f, and the same with its first byte changed.
inline const std::string keyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string otherKeyText = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// keyBytes returns the 32 bytes start, start + 1, ...: keyBytes() is keyText decoded.
inline Bytes keyBytes(std::uint8_t start = 0) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

}  // namespace qorm2::test
