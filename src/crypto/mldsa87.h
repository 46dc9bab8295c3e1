// ML-DSA-87 (FIPS 204): key generation from a seed, signing and verification.
// Depends on nothing but the C++ library (and Keccak); there is no random source here, the caller
// draws the key-generation seed. Signing is deterministic (rnd = 32 zero bytes) unless a caller of
// the context form passes its own rnd.
// Constant time: no branch, table index or division depends on secret data; the rejection decisions
// of signing and the challenge hash are public by design and declassified where they are made.
//
// References:
//   FIPS 204, Module-Lattice-Based Digital Signature Standard, August 2024:
//   Algorithms 2 (ML-DSA.Sign), 3 (ML-DSA.Verify), 6 (KeyGen_internal), 7 (Sign_internal),
//   8 (Verify_internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace qorm2::crypto {

inline constexpr std::size_t mldsa87SeedBytes = 32;
inline constexpr std::size_t mldsa87PublicKeyBytes = 2592;
inline constexpr std::size_t mldsa87SecretKeyBytes = 4896;
inline constexpr std::size_t mldsa87SignatureBytes = 4627;

// Why a key or context was refused; mldsaErrorText gives the message a user sees.
enum class MlDsaError {
  wrongSizePublicKey,
  wrongSizePrivateKey,
  contextTooLong,
};

// mldsaErrorText returns the fixed message for e, such as "wrong size for public key". It cannot
// fail.
std::string_view mldsaErrorText(MlDsaError e) noexcept;

template <class T>
using MlDsaResult = std::expected<T, MlDsaError>;

// mldsa87KeyGen writes the public key (2592 bytes) and the secret key (4896 bytes) derived from
// the 32-byte seed xi. FIPS 204 Algorithm 6 (ML-DSA.KeyGen_internal). It cannot fail; every
// intermediate secret is wiped before it returns (sk itself belongs to the caller).
void mldsa87KeyGen(std::span<std::uint8_t, mldsa87PublicKeyBytes> pk,
                   std::span<std::uint8_t, mldsa87SecretKeyBytes> sk,
                   std::span<const std::uint8_t, mldsa87SeedBytes> xi) noexcept;

// mldsa87Sign signs msg with the empty context, deterministically: the signed message is
// M' = 0x00 || 0x00 || msg and rnd is 32 zero bytes. FIPS 204 Algorithm 2 (ML-DSA.Sign).
// It fails with wrongSizePrivateKey when sk is not 4896 bytes; the key's contents are not
// validated.
MlDsaResult<std::vector<std::uint8_t>> mldsa87Sign(std::span<const std::uint8_t> sk,
                                              std::span<const std::uint8_t> msg);

// mldsa87SignWithContext signs M' = 0x00 || len(ctx) || ctx || msg with the given rnd (32 zero
// bytes for the deterministic variant). FIPS 204 Algorithm 2. It fails with wrongSizePrivateKey as
// mldsa87Sign does, and with contextTooLong when ctx exceeds 255 bytes.
MlDsaResult<std::vector<std::uint8_t>> mldsa87SignWithContext(std::span<const std::uint8_t> sk,
                                                         std::span<const std::uint8_t> msg,
                                                         std::span<const std::uint8_t> ctx,
                                                         std::span<const std::uint8_t, 32> rnd);

// mldsa87SignInternal signs the already formatted message mPrime with the given rnd.
// FIPS 204 Algorithm 7 (ML-DSA.Sign_internal). Fails like mldsa87Sign.
MlDsaResult<std::vector<std::uint8_t>> mldsa87SignInternal(std::span<const std::uint8_t> sk,
                                                      std::span<const std::uint8_t> mPrime,
                                                      std::span<const std::uint8_t, 32> rnd);

// mldsa87Verify checks sig over msg with the empty context, i.e. over M' = 0x00 || 0x00 || msg.
// FIPS 204 Algorithm 3 (ML-DSA.Verify). It fails only with wrongSizePublicKey when pk is not
// 2592 bytes. A signature that does not verify is false, not an error: that includes any signature
// that is not exactly 4627 bytes long (shorter or longer), malformed hints and out-of-range z.
MlDsaResult<bool> mldsa87Verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg,
                           std::span<const std::uint8_t> sig);

// mldsa87VerifyWithContext is mldsa87Verify over M' = 0x00 || len(ctx) || ctx || msg. It also fails
// with contextTooLong when ctx exceeds 255 bytes.
MlDsaResult<bool> mldsa87VerifyWithContext(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg,
                                      std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> sig);

// mldsa87VerifyInternal checks sig over the already formatted message mPrime.
// FIPS 204 Algorithm 8 (ML-DSA.Verify_internal). Fails like mldsa87Verify.
MlDsaResult<bool> mldsa87VerifyInternal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> mPrime,
                                   std::span<const std::uint8_t> sig);

}  // namespace qorm2::crypto
