// ML-DSA-87 wrappers: the random seed, the key-size messages, nothing else.
#include "pq/dsa.h"

#include <span>
#include <string>

#include "crypto/mldsa87.h"
#include "platform/crypto/random.h"

namespace qorm2 {

namespace {

// The error text is copied into a string that the Error owns.
Error mldsaError(crypto::MlDsaError e) { return Error{std::string(crypto::mldsaErrorText(e))}; }

}  // namespace

Result<Cnsa2DsaKeys> cnsa2KeygenDSA() {
  SecretBytes xi(crypto::mldsa87SeedBytes);
  if (auto s = randomFill(xi); !s) return std::unexpected(s.error());
  // Both buffers get their full size before key generation, because the fixed-extent spans below
  // require exactly that many bytes; a different size would be undefined behavior.
  Cnsa2DsaKeys keys{Bytes(crypto::mldsa87PublicKeyBytes), SecretBytes(crypto::mldsa87SecretKeyBytes)};
  crypto::mldsa87KeyGen(
      std::span<std::uint8_t, crypto::mldsa87PublicKeyBytes>(keys.Pub.data(), keys.Pub.size()),
      std::span<std::uint8_t, crypto::mldsa87SecretKeyBytes>(keys.Sec.data(), keys.Sec.size()),
      std::span<const std::uint8_t, crypto::mldsa87SeedBytes>(xi.data(), xi.size()));
  return keys;
}

Result<Bytes> cnsa2SignDSA(ByteView secBytes, ByteView msg) {
  auto sig = crypto::mldsa87Sign(secBytes, msg);
  if (!sig) {
    // The signer's only refusal of a key is its size; other errors pass unchanged.
    if (secBytes.size() != crypto::mldsa87SecretKeyBytes) {
      return std::unexpected(wrap("invalid ML-DSA-87 private key", mldsaError(sig.error())));
    }
    return std::unexpected(mldsaError(sig.error()));
  }
  // The dereferenced result is an lvalue, so without the move the signature would be copied.
  return std::move(*sig);
}

Result<bool> cnsa2VerifyDSA(ByteView pubBytes, ByteView msg, ByteView sig) {
  auto valid = crypto::mldsa87Verify(pubBytes, msg, sig);
  if (!valid) {
    if (pubBytes.size() != crypto::mldsa87PublicKeyBytes) {
      return std::unexpected(wrap("invalid ML-DSA-87 public key", mldsaError(valid.error())));
    }
    return std::unexpected(mldsaError(valid.error()));
  }
  // Callers must keep two outcomes apart: an error means the public key was unusable, while false
  // means the signature did not verify.
  return *valid;
}

}  // namespace qorm2
