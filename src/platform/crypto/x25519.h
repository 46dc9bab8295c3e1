// X25519 (RFC 7748) through libsodium.
#pragma once

#include "platform/bytes.h"

namespace qorm2 {

// x25519 computes X25519(scalar, point) (RFC 7748; the scalar is clamped inside).
// An all-zero result (a low-order point) is refused with an error ending in
// "bad X25519 remote ECDH input: low order point".
[[nodiscard]] Result<SecretBytes> x25519(ByteView scalar32, ByteView point32);
// x25519Base computes the public key X25519(scalar, 9).
[[nodiscard]] Result<Bytes> x25519Base(ByteView scalar32);

}  // namespace qorm2
