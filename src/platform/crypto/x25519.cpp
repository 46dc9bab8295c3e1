/*
 * Runs libsodium's Curve25519 multiplication for shared secrets and public keys; both functions
 * check input sizes, then library readiness, before computing.
 */
#include "platform/crypto/x25519.h"

#include <sodium.h>

#include "platform/crypto/backends.h"

namespace qorm2 {

using backends::sodiumReady;

Result<SecretBytes> x25519(ByteView scalar32, ByteView point32) {
  // libsodium receives bare pointers without lengths, so a shorter view would be read past its
  // end.
  if (scalar32.size() != crypto_scalarmult_SCALARBYTES || point32.size() != crypto_scalarmult_BYTES) {
    return fail("x25519: scalar and point must be 32 bytes");
  }
  if (!sodiumReady()) return fail("libsodium initialisation failed");
  SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium refuses low-order points and any all-zero result.
  if (crypto_scalarmult(shared.data(), scalar32.data(), point32.data()) != 0) {
    return fail("bad X25519 remote ECDH input: low order point");
  }
  return shared;
}

Result<Bytes> x25519Base(ByteView scalar32) {
  if (scalar32.size() != crypto_scalarmult_SCALARBYTES) return fail("x25519: scalar must be 32 bytes");
  if (!sodiumReady()) return fail("libsodium initialisation failed");
  // The result is public, so plain Bytes holds it, where x25519 returns its shared secret in
  // SecretBytes.
  Bytes pub(crypto_scalarmult_BYTES);
  if (crypto_scalarmult_base(pub.data(), scalar32.data()) != 0) return fail("x25519: invalid scalar");
  return pub;
}

}  // namespace qorm2
