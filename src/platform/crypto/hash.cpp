// The digests come from the program's own SHA-2, so hashing never loads a library.
#include "platform/crypto/hash.h"

#include "crypto/sha2.h"

namespace qorm2 {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out;
  crypto::sha256(out, data);
  return out;
}

std::array<std::uint8_t, 48> sha384(ByteView data) {
  std::array<std::uint8_t, 48> out;
  crypto::sha384(out, data);
  return out;
}

}  // namespace qorm2
