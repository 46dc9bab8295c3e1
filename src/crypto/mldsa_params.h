// ML-DSA-87 parameters and sizes, and the small helpers every ML-DSA layer shares.
// Constant time: constants only; declassify() marks values that are public by design.
//
// References:
//   FIPS 204 (ML-DSA), Section 4, Table 1 (parameter sets) and Table 2 (key and signature sizes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ct.h"

namespace qorm2::crypto::mldsa {

inline constexpr std::int32_t q = 8380417;  // 2^23 - 2^13 + 1
inline constexpr int n = 256;               // coefficients per polynomial
inline constexpr int d = 13;                // bits dropped from t
inline constexpr int k = 8;                 // rows of A
inline constexpr int l = 7;                 // columns of A
inline constexpr int eta = 2;               // secret coefficients lie in [-eta, eta]
inline constexpr int tau = 60;              // nonzero coefficients of the challenge c
inline constexpr int beta = tau * eta;      // 120
inline constexpr std::int32_t gamma1 = 1 << 19;
inline constexpr std::int32_t gamma2 = (q - 1) / 32;  // 261888
inline constexpr int omega = 75;                      // most hints a signature may carry
inline constexpr std::size_t lambdaBytes = 64;        // c~ is lambda/4 bytes, lambda = 256

inline constexpr std::size_t seedBytes = 32;     // xi, rho, K, rnd
inline constexpr std::size_t crhBytes = 64;      // tr, mu, rho'
inline constexpr std::size_t polyT1Bytes = 320;  // 10-bit coefficients
inline constexpr std::size_t polyT0Bytes = 416;  // 13-bit coefficients
inline constexpr std::size_t polyEtaBytes = 96;  // 3-bit coefficients
inline constexpr std::size_t polyZBytes = 640;   // 20-bit coefficients
inline constexpr std::size_t polyW1Bytes = 128;  // 4-bit coefficients

inline constexpr std::size_t publicKeyBytes = seedBytes + k * polyT1Bytes;  // 2592
inline constexpr std::size_t secretKeyBytes =
    2 * seedBytes + crhBytes + (l + k) * polyEtaBytes + k * polyT0Bytes;                 // 4896
inline constexpr std::size_t signatureBytes = lambdaBytes + l * polyZBytes + omega + k;  // 4627

static_assert(publicKeyBytes == 2592 && secretKeyBytes == 4896 && signatureBytes == 4627);

// declassify marks bytes that FIPS 204 treats as public (a rejection decision, the challenge
// hash, an accepted signature), through the shared constant-time hook: a no-op in normal runs,
// "now defined" under the valgrind constant-time check.
inline void declassify(const void* p, std::size_t len) noexcept { ctDeclassify(p, len); }

// declassify for a single value: returns it, marked public.
template <class T>
inline T declassifyValue(T value) noexcept {
  declassify(&value, sizeof value);
  return value;
}

}  // namespace qorm2::crypto::mldsa
