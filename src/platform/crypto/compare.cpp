#include "platform/crypto/compare.h"

#include <openssl/crypto.h>

namespace qorm2 {

bool ctEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qorm2
