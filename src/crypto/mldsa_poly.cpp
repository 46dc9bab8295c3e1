// ML-DSA-87 NTT, its inverse and products in the NTT domain, with Montgomery reduction.
// Constant time: fixed loops over all coefficients; no branch or table index depends on them.
//
// References:
//   FIPS 204, Section 7.5 (Algorithms 41, 42, 45, 48) and Appendix B (the zeta table:
//   zeta = 1753, a 512th root of unity mod q, taken in bit-reversed order).
#include "crypto/mldsa_poly.h"

namespace qorm2::crypto::mldsa {
namespace {

constexpr std::int64_t powMod(std::int64_t base, unsigned e) {
  std::int64_t r = 1;
  base %= q;
  while (e != 0) {
    if (e & 1) r = r * base % q;
    base = base * base % q;
    e >>= 1;
  }
  return r;
}

constexpr unsigned bitRev8(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return r;
}

constexpr std::int32_t centred(std::int64_t x) { return static_cast<std::int32_t>(x > q / 2 ? x - q : x); }

constexpr std::int64_t montR = (std::int64_t{1} << 32) % q;  // 2^32 mod q

// zetas[i] = 1753^BitRev8(i) * 2^32 mod q (the Montgomery form), centred.
constexpr std::array<std::int32_t, n> zetas = [] {
  std::array<std::int32_t, n> z{};
  for (unsigned i = 0; i < n; ++i) z[i] = centred(powMod(1753, bitRev8(i)) * montR % q);
  return z;
}();
static_assert(zetas[1] == 25847);  // 1753^128 * 2^32 mod q: FIPS 204 Appendix B lists 1753^128 = 4808194

// invNttToMont ends with a multiplication by 2^64 / 256 mod q, through one Montgomery reduction:
// that removes the 1/256 of NTT^-1 and leaves the extra 2^32 that cancels a Montgomery product.
constexpr std::int32_t invScale = static_cast<std::int32_t>(montR * montR % q * powMod(256, q - 2) % q);

}  // namespace

// FIPS 204 Algorithm 41 (NTT), with Montgomery multiplications by the twiddle factors.
void ntt(Poly& a) noexcept {
  unsigned m = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < n; start += 2 * len) {
      const std::int64_t zeta = zetas[++m];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = montgomeryReduce(zeta * a.c[j + len]);
        a.c[j + len] = a.c[j] - t;
        a.c[j] = a.c[j] + t;
      }
    }
  }
}

// FIPS 204 Algorithm 42 (NTT^-1). The sums are left unreduced: an input below q in size at most
// doubles per layer, and 256q < 2^31.
void invNttToMont(Poly& a) noexcept {
  unsigned m = n;
  for (unsigned len = 1; len < n; len <<= 1) {
    for (unsigned start = 0; start < n; start += 2 * len) {
      const std::int64_t zeta = -zetas[--m];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a.c[j];
        a.c[j] = t + a.c[j + len];
        a.c[j + len] = montgomeryReduce(zeta * (t - a.c[j + len]));
      }
    }
  }
  for (auto& x : a.c) x = montgomeryReduce(static_cast<std::int64_t>(invScale) * x);
}

// FIPS 204 Algorithm 45 (MultiplyNTT).
void pointwiseMontgomery(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < n; ++i) out.c[i] = montgomeryReduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

namespace {

// Accumulates one row of A-hat * v-hat in 64 bits: |sum| <= 7 * q * 9q < 2^31 * q.
void accumulateRow(std::array<std::int64_t, n>& acc, const PolyVecL& row, const PolyVecL& v) noexcept {
  acc.fill(0);
  for (int j = 0; j < l; ++j) {
    for (int i = 0; i < n; ++i) acc[i] += static_cast<std::int64_t>(row[j].c[i]) * v[j].c[i];
  }
}

}  // namespace

// FIPS 204 Algorithm 48 (MatrixVectorNTT).
void matrixMultiply(PolyVecK& out, const Matrix& a, const PolyVecL& v) noexcept {
  std::array<std::int64_t, n> acc;
  for (int r = 0; r < k; ++r) {
    accumulateRow(acc, a[r], v);
    for (int i = 0; i < n; ++i) out[r].c[i] = montgomeryReduce(acc[i]);
  }
}

// FIPS 204 Algorithm 8, step 9, before NTT^-1: A-hat * z-hat - c-hat * t1-hat (t1 already scaled
// by 2^d); |sum| < 7 * q * 9q + 9q * 9q = 144q^2 < 2^31 * q, so one reduction per coefficient suffices.
void matrixMultiplySub(PolyVecK& out, const Matrix& a, const PolyVecL& z, const Poly& c,
                       const PolyVecK& t) noexcept {
  std::array<std::int64_t, n> acc;
  for (int r = 0; r < k; ++r) {
    accumulateRow(acc, a[r], z);
    for (int i = 0; i < n; ++i) {
      out[r].c[i] = montgomeryReduce(acc[i] - static_cast<std::int64_t>(c.c[i]) * t[r].c[i]);
    }
  }
}

Challenge challengeFromPoly(const Poly& c) noexcept {
  Challenge out{};
  int t = 0;
  for (int i = 0; i < n && t < tau; ++i) {
    if (c.c[i] != 0) {
      out.position[t] = static_cast<std::uint8_t>(i);
      out.sign[t] = static_cast<std::int8_t>(c.c[i]);
      ++t;
    }
  }
  return out;
}

// Multiplying by X^j shifts coefficient i to i + j and negates what wraps past X^255.
void challengeMultiply(Poly& out, const Challenge& c, const Poly& s) noexcept {
  out.c.fill(0);
  for (int t = 0; t < tau; ++t) {
    const int j = c.position[t];
    if (c.sign[t] > 0) {
      for (int i = 0; i < n - j; ++i) out.c[i + j] += s.c[i];
      for (int i = n - j; i < n; ++i) out.c[i + j - n] -= s.c[i];
    } else {
      for (int i = 0; i < n - j; ++i) out.c[i + j] -= s.c[i];
      for (int i = n - j; i < n; ++i) out.c[i + j - n] += s.c[i];
    }
  }
}

std::uint32_t normExceeds(const Poly& a, std::int32_t bound) noexcept {
  std::uint32_t over = 0;
  for (const std::int32_t x : a.c) over |= exceeds(x, bound);
  return over;
}

}  // namespace qorm2::crypto::mldsa
