#include "platform/crypto/hash.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include "platform/crypto/backends.h"

namespace qorm2 {

using backends::sodiumReady;

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  sodiumReady();
  crypto_hash_sha256(out.data(), data.data(), data.size());  // cannot fail
  return out;
}

std::array<std::uint8_t, 48> sha384(ByteView data) {
  std::array<std::uint8_t, 48> out{};
  // SHA-384 is part of OpenSSL's default provider; without it the library itself is
  // broken and there is no sound way to carry on.
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, backends::sha384Md(), nullptr) != 1)
    std::abort();
  return out;
}

}  // namespace qorm2
