#include "platform/crypto/compare.h"

#include <sodium.h>

namespace qorm2 {

bool ctEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // libsodium's comparison reads every byte whatever they hold (and needs no sodium_init).
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qorm2
