// Polynomial arithmetic for ML-KEM: modular reductions, the number-theoretic transform and
// multiplication in the NTT domain, on int16 coefficients modulo q = 3329.
// Constant time: reductions use Montgomery and Barrett multiply-shift steps; no branch, table index or
// division depends on a coefficient.
//
// References:
//   FIPS 203, Section 4.3 (the NTT), Algorithms 9-12.
//   Seiler, "Faster AVX2 optimized NTT multiplication for Ring-LWE lattice cryptography" (2018), for the
//   signed Montgomery reduction and lazy reduction bounds.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/mlkem_params.h"

namespace qorm2::crypto::mlkem {

struct Poly {
  alignas(32) std::array<std::int16_t, n> c;
};
using PolyVec = std::array<Poly, k>;

// Per-polynomial products b[2i+1] * gamma_i for the base-case multiplications, computed once per
// right-hand operand and reused for every row of the matrix.
struct PolyMulCache {
  alignas(32) std::array<std::int16_t, n / 2> c;
};
using PolyVecMulCache = std::array<PolyMulCache, k>;

inline constexpr std::int32_t qInvMod2e16 = 62209;  // q^-1 mod 2^16

// montgomeryReduce returns a * 2^-16 mod q in (-q, q) for |a| < q * 2^15.
inline std::int16_t montgomeryReduce(std::int32_t a) noexcept {
  const auto t =
      static_cast<std::int16_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(qInvMod2e16));
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * q) >> 16);
}

// barrettReduce returns the representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrettReduce(std::int16_t a) noexcept {
  constexpr std::int32_t v = ((1 << 26) + q / 2) / q;
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * q);
}

// fqmul returns a * b * 2^-16 mod q in (-q, q) for |a * b| < q * 2^15. It is montgomeryReduce(a * b)
// written with 16-bit low and high product halves, the shape compilers turn into vector multiplies:
// a b - t q is divisible by 2^16, so its high half is the difference of the two high halves.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  const std::int32_t product = static_cast<std::int32_t>(a) * b;
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(product) * std::int16_t{-3327});
  const auto high = static_cast<std::int16_t>(product >> 16);
  const auto tqHigh = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * q) >> 16);
  return static_cast<std::int16_t>(high - tqHigh);
}

// toCanonical maps a value in (-q, q) to [0, q).
inline std::int16_t toCanonical(std::int16_t a) noexcept {
  return static_cast<std::int16_t>(a + ((a >> 15) & q));
}

// ntt transforms coefficients of absolute value below q into the NTT domain (FIPS 203, Algorithm 9);
// the output is Barrett-reduced.
void ntt(Poly& p) noexcept;

// invNttToMont is FIPS 203, Algorithm 10, followed by a multiplication by 2^16 (so a product that
// came out of polyVecBasemulAcc returns to the normal domain). Output in (-q, q).
void invNttToMont(Poly& p) noexcept;

void polyReduce(Poly& p) noexcept;                             // Barrett-reduce every coefficient
void polyToMont(Poly& p) noexcept;                             // multiply by 2^16 mod q
void polyAdd(Poly& r, const Poly& a, const Poly& b) noexcept;  // no reduction
void polySub(Poly& r, const Poly& a, const Poly& b) noexcept;  // no reduction

// polyMulCacheCompute prepares b (NTT domain, |b| < q) as the right operand of polyVecBasemulAcc.
void polyMulCacheCompute(PolyMulCache& cache, const Poly& b) noexcept;

// polyVecBasemulAcc sets r = sum_i a[i] * b[i] * 2^-16 in the NTT domain (FIPS 203, Algorithms 11 and 12,
// accumulated over the vector before one reduction). a in [0, q), |b| <= q/2; output in (-q, q).
void polyVecBasemulAcc(Poly& r, const PolyVec& a, const PolyVec& b, const PolyVecMulCache& bCache) noexcept;

}  // namespace qorm2::crypto::mlkem
