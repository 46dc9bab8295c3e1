// ML-DSA-87 polynomial arithmetic mod q = 8380417: Montgomery reduction, the NTT and its inverse,
// vector and matrix products in the NTT domain, and the rounding functions of FIPS 204.
// Constant time: no branch, table index or division depends on coefficient values; rounding and
// norm checks use arithmetic masks, because they run on secret-dependent values while signing.
//
// References:
//   FIPS 204, Section 7.4 (Algorithms 35-40: Power2Round, Decompose, HighBits, LowBits,
//   MakeHint, UseHint) and Section 7.5 (Algorithms 41-49: NTT, NTT^-1, arithmetic in T_q).
//   Montgomery reduction: P. Montgomery, "Modular multiplication without trial division", 1985.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/mldsa_params.h"

namespace qorm2::crypto::mldsa {

// Poly holds 256 coefficients; whether they are in the NTT domain is up to the caller.
struct Poly {
  alignas(32) std::array<std::int32_t, n> c;
};
using PolyVecL = std::array<Poly, l>;
using PolyVecK = std::array<Poly, k>;
using Matrix = std::array<PolyVecL, k>;  // A-hat, always in the NTT domain

inline constexpr std::int32_t qInv = [] {  // q^-1 mod 2^32
  std::uint32_t x = static_cast<std::uint32_t>(q);
  for (int i = 0; i < 5; ++i) x *= 2u - static_cast<std::uint32_t>(q) * x;
  return static_cast<std::int32_t>(x);
}();

// montgomeryReduce returns r = a * 2^-32 mod q with |r| < q, for |a| < 2^31 * q.
inline std::int32_t montgomeryReduce(std::int64_t a) noexcept {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(qInv));
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * q) >> 32);
}

// reduce32 returns r = a mod q with -6283009 <= r <= 6283007, for a <= 2^31 - 2^22 - 1.
// A value whose true size is below about 6.2e6 comes out as its centred representative.
inline std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * q;
}

// caddq adds q to a negative a, so a in (-q, q) lands in [0, q).
inline std::int32_t caddq(std::int32_t a) noexcept { return a + ((a >> 31) & q); }

// freeze returns the representative of a in [0, q).
inline std::int32_t freeze(std::int32_t a) noexcept { return caddq(reduce32(a)); }

// power2Round splits r in [0, q) as r = r1 * 2^d + r0 with r0 in (-2^12, 2^12]. FIPS 204 Algorithm 35.
inline void power2Round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept {
  r1 = (r + (1 << (d - 1)) - 1) >> d;
  r0 = r - (r1 << d);
}

// decompose splits r in [0, q) as r = r1 * 2*g2 + r0 with r0 in (-g2, g2], except that the top
// interval wraps to r1 = 0, r0 - 1. FIPS 204 Algorithm 36. g2 is a template parameter only so that
// the exhaustive rounding test can run it for (q-1)/88 too; ML-DSA-87 uses (q-1)/32.
template <std::int32_t g2 = gamma2>
inline void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept {
  // r1 = floor((r + g2 - 1) / (2*g2)) by a multiply and shift: exact for every r < 2^24, since
  // the rounding error (< 2^-24) is smaller than the gap to the next multiple (>= 1/(2*g2)).
  constexpr std::uint64_t shift = 48;
  constexpr std::uint64_t mul = ((std::uint64_t{1} << shift) + 2 * g2 - 1) / (2 * g2);
  constexpr std::int32_t top = (q - 1) / (2 * g2);
  const auto x = static_cast<std::uint64_t>(r + g2 - 1);
  std::int32_t hi = static_cast<std::int32_t>((x * mul) >> shift);
  std::int32_t lo = r - hi * 2 * g2;
  // Wrap r1 = top to 0 (and r0 to r0 - 1) with a mask, never a branch.
  const std::int32_t wrap = -static_cast<std::int32_t>((static_cast<std::uint32_t>(hi ^ top) - 1) >> 31);
  r1 = hi & ~wrap;
  r0 = lo + wrap;
}

// highBits returns r1 of decompose(r). FIPS 204 Algorithm 37.
template <std::int32_t g2 = gamma2>
inline std::int32_t highBits(std::int32_t r) noexcept {
  std::int32_t r1, r0;
  decompose<g2>(r, r1, r0);
  return r1;
}

// lowBits returns r0 of decompose(r). FIPS 204 Algorithm 38.
template <std::int32_t g2 = gamma2>
inline std::int32_t lowBits(std::int32_t r) noexcept {
  std::int32_t r1, r0;
  decompose<g2>(r, r1, r0);
  return r0;
}

// useHint returns the high bits of r moved one step in the direction of its low bits when
// hint is 1, wrapping modulo (q-1)/(2*g2). FIPS 204 Algorithm 40. Branch-free.
template <std::int32_t g2 = gamma2>
inline std::int32_t useHint(std::int32_t hint, std::int32_t r) noexcept {
  constexpr std::int32_t m = (q - 1) / (2 * g2);
  std::int32_t r1, r0;
  decompose<g2>(r, r1, r0);
  const std::int32_t up = -r0 >> 31;               // -1 when r0 > 0, else 0
  const std::int32_t step = (1 + 2 * up) * -hint;  // +1, -1 or 0
  std::int32_t v = r1 + step;
  v += (v >> 31) & m;            // -1 -> m - 1
  v -= ((m - 1 - v) >> 31) & m;  // m -> 0
  return v;
}

// MakeHint (FIPS 204 Algorithm 39) compares the high bits of two values; signing computes both
// high parts itself, so the hint is just highA != highB, produced as 0/1 by this mask helper.
inline std::int32_t differs(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(a ^ b) | (0u - static_cast<std::uint32_t>(a ^ b))) >> 31);
}

// ntt maps a polynomial with |coefficients| < q into the NTT domain in place (FIPS 204 Algorithm 41).
// Outputs are lazily reduced: |coefficient| < 9q.
void ntt(Poly& a) noexcept;

// invNttToMont is NTT^-1 (FIPS 204 Algorithm 42) followed by a multiplication by 2^32, which undoes
// the 2^-32 left by a Montgomery product. Inputs |a| < q; outputs |a| < q.
void invNttToMont(Poly& a) noexcept;

// pointwiseMontgomery sets out = a * b * 2^-32 coefficient by coefficient (FIPS 204 Algorithm 45).
void pointwiseMontgomery(Poly& out, const Poly& a, const Poly& b) noexcept;

// matrixMultiply sets out = A-hat * v-hat * 2^-32 (FIPS 204 Algorithm 48), accumulating each row in
// 64 bits and reducing once. v-hat coefficients must satisfy |v| < 9q; outputs |out| < q.
void matrixMultiply(PolyVecK& out, const Matrix& a, const PolyVecL& v) noexcept;

// matrixMultiplySub sets out = (A-hat * z-hat - c-hat * t-hat) * 2^-32, the product verification needs.
void matrixMultiplySub(PolyVecK& out, const Matrix& a, const PolyVecL& z, const Poly& c,
                       const PolyVecK& t) noexcept;

// exceeds returns 1 when |x| >= bound, else 0, without a branch. x must be centred (|x| < q/2).
inline std::uint32_t exceeds(std::int32_t x, std::int32_t bound) noexcept {
  const std::int32_t sign = x >> 31;
  const std::int32_t magnitude = (x ^ sign) - sign;
  return static_cast<std::uint32_t>(bound - 1 - magnitude) >> 31;
}

// Challenge lists the tau nonzero coefficients of c (FIPS 204 Algorithm 29): positions and signs.
// c is public (a function of the public c~), so indexing by these positions leaks nothing.
struct Challenge {
  std::array<std::uint8_t, tau> position;
  std::array<std::int8_t, tau> sign;  // +1 or -1
};

// challengeFromPoly collects the nonzero coefficients of c, which must hold exactly tau of them.
Challenge challengeFromPoly(const Poly& c) noexcept;

// challengeMultiply sets out = c * s in Z[X]/(X^256 + 1) exactly, without any reduction mod q:
// for |s| <= 2^12 every |coefficient| stays below tau * 2^12. This replaces NTT, pointwise product and
// NTT^-1 (FIPS 204 Algorithm 7, steps 18-19 and 25) by tau shifted additions, which is cheaper.
void challengeMultiply(Poly& out, const Challenge& c, const Poly& s) noexcept;

// normExceeds returns 1 when some |coefficient| >= bound, else 0, reading every coefficient.
// Coefficients must be centred (|c| < q/2). The result is secret until the caller declassifies it.
std::uint32_t normExceeds(const Poly& a, std::int32_t bound) noexcept;

template <std::size_t len>
std::uint32_t normExceeds(const std::array<Poly, len>& v, std::int32_t bound) noexcept {
  std::uint32_t out = 0;
  for (const Poly& p : v) out |= normExceeds(p, bound);
  return out;
}

}  // namespace qorm2::crypto::mldsa
