// ML-DSA-87 signatures (FIPS 204): pure signing with the empty context, deterministic.
#pragma once

#include "platform/bytes.h"

namespace qorm2 {

struct Cnsa2DsaKeys {
  Bytes Pub;        // 2592 bytes
  SecretBytes Sec;  // 4896 bytes
};

// cnsa2KeygenDSA draws a 32-byte seed and derives an ML-DSA-87 key pair from it.
// It fails only with the random source's error; the seed is wiped on every return.
[[nodiscard]] Result<Cnsa2DsaKeys> cnsa2KeygenDSA();

// cnsa2SignDSA signs msg (any length, signed whole) with the empty context and
// rnd = 0, so equal inputs give equal 4627-byte signatures. It fails with
// "invalid ML-DSA-87 private key: <size error>" when secBytes is not 4896 bytes;
// the key's contents are not validated.
[[nodiscard]] Result<Bytes> cnsa2SignDSA(ByteView secBytes, ByteView msg);

// cnsa2VerifyDSA checks sig over msg with the empty context. It fails only with
// "invalid ML-DSA-87 public key: <size error>" when pubBytes is not 2592 bytes. A
// signature that does not verify, including one that is not exactly 4627 bytes
// long, gives false without an error.
[[nodiscard]] Result<bool> cnsa2VerifyDSA(ByteView pubBytes, ByteView msg, ByteView sig);

}  // namespace qorm2
