// The hybrid key encapsulation: X25519 and ML-KEM-1024 side by side, joined into
// one 32-byte key by an HKDF-SHA384 combiner. No operation here prints or touches files.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/bytes.h"

namespace qorm2 {

inline constexpr std::size_t x25519KeySize = 32;
inline constexpr std::size_t cnsa2HybridKeySize = 32;
// The combiner's HKDF info label (28 bytes, no terminator).
inline constexpr std::string_view cnsa2HybridInfo = "QORM2-CNSA2-X25519-MLKEM1024";

// A recipient's hybrid key pair. XSec is kept exactly as drawn (X25519 clamps it
// inside every computation); MLPub and MLSec are the FIPS 203 encodings.
struct Cnsa2KemKeys {
  Bytes XPub;         // 32 bytes
  SecretBytes XSec;   // 32 bytes
  Bytes MLPub;        // 1568 bytes
  SecretBytes MLSec;  // 3168 bytes
};

// What a sender gets from encapsulating: the two values to send and the key.
struct Cnsa2Encapsulation {
  Bytes EphPub;           // 32 bytes
  Bytes CtPQ;             // 1568 bytes
  SecretBytes MasterKey;  // 32 bytes
};

// cnsa2KeygenKEM makes a fresh hybrid key pair: the X25519 secret is drawn first,
// then the 64-byte ML-KEM seed. It fails only with the random source's error.
[[nodiscard]] Result<Cnsa2KemKeys> cnsa2KeygenKEM();

// cnsa2EncapsHybrid encapsulates to a recipient's two public keys. It fails with
// "invalid X25519 public key length", "invalid ML-KEM-1024 public key: <reason>",
// the X25519 low-order error (all-zero shared secret) or the random source's error,
// checked in that order. The ephemeral secret and both shared secrets are wiped on
// every return.
[[nodiscard]] Result<Cnsa2Encapsulation> cnsa2EncapsHybrid(ByteView recipXPub, ByteView recipMLPub);

// cnsa2DecapsHybrid recovers the 32-byte key with the recipient's two secret keys.
// It fails with "invalid X25519 key length", "invalid ML-KEM-1024 private key:
// <reason>", the X25519 low-order error or "wrong size for ciphertext", checked in
// that order. A ciphertext of the right size never fails: one that was not made for
// this key gives a different key (implicit rejection). Both shared secrets are wiped
// on every return.
[[nodiscard]] Result<SecretBytes> cnsa2DecapsHybrid(ByteView recipXSec, ByteView recipMLSec, ByteView ephPub,
                                                    ByteView ctPQ);

// deriveCnsa2HybridKey is the key combiner both sides share:
//   HKDF-SHA384(salt = SHA-384(ctPQ), ikm = ssPQ || ssECDH || ephPub || recipXPub,
//               info = cnsa2HybridInfo, length 32).
// The parts are taken at whatever length they have. It fails only with HKDF's error;
// the concatenated input is wiped on every return.
[[nodiscard]] Result<SecretBytes> deriveCnsa2HybridKey(ByteView ssPQ, ByteView ssECDH, ByteView ephPub,
                                                       ByteView recipXPub, ByteView ctPQ);

}  // namespace qorm2
