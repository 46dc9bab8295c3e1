// Polynomial arithmetic for ML-KEM: the NTT, its inverse and NTT-domain multiplication.
// Constant time: fixed loops over all coefficients; the only table, zetas, is indexed by loop counters.
//
// References:
//   FIPS 203, Section 4.3, Algorithm 9 (NTT), Algorithm 10 (NTT^-1), Algorithm 11 (MultiplyNTTs),
//   Algorithm 12 (BaseCaseMultiply), Appendix A (the zeta values, zeta = 17).
#include "crypto/mlkem_poly.h"

namespace qorm2::crypto::mlkem {
namespace {

constexpr std::int32_t montR = (1 << 16) % q;  // 2^16 mod q

constexpr std::int32_t powMod(std::int32_t base, int exp) {
  std::int32_t r = 1;
  for (int i = 0; i < exp; ++i) r = r * base % q;
  return r;
}

constexpr int bitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zetas[i] = 17^BitRev7(i) * 2^16 mod q, centred, so fqmul by it multiplies by 17^BitRev7(i).
constexpr std::array<std::int16_t, 128> makeZetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int32_t v = powMod(17, bitRev7(i)) * montR % q;
    if (v > q / 2) v -= q;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> zetas = makeZetas();

// 2^32 / 128 mod q: undoes the 1/2^16 of fqmul, scales by 1/128 and leaves one factor 2^16.
constexpr std::int16_t invNttFactor = static_cast<std::int16_t>(montR * montR % q * powMod(128, q - 2) % q);
static_assert(invNttFactor == 1441);

}  // namespace

// FIPS 203, Algorithm 9. Each layer grows coefficients by less than q; 7 layers on |x| < q stay below 8q.
void ntt(Poly& p) noexcept {
  std::int16_t* f = p.c.data();
  int i = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::int16_t zeta = zetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<std::int16_t>(f[j] - t);
        f[j] = static_cast<std::int16_t>(f[j] + t);
      }
    }
  }
  polyReduce(p);
}

// FIPS 203, Algorithm 10, with the final scaling by 128^-1 merged into one Montgomery multiplication.
void invNttToMont(Poly& p) noexcept {
  std::int16_t* f = p.c.data();
  int i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::int16_t zeta = zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        f[j] = barrettReduce(static_cast<std::int16_t>(t + f[j + len]));
        f[j + len] = fqmul(zeta, static_cast<std::int16_t>(f[j + len] - t));
      }
    }
  }
  for (int j = 0; j < n; ++j) f[j] = fqmul(f[j], invNttFactor);
}

void polyReduce(Poly& p) noexcept {
  for (auto& x : p.c) x = barrettReduce(x);
}

void polyToMont(Poly& p) noexcept {
  constexpr auto f = static_cast<std::int16_t>(montR * montR % q);
  for (auto& x : p.c) x = fqmul(x, f);
}

void polyAdd(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < n; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] + b.c[i]);
}

void polySub(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < n; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}

// FIPS 203, Algorithm 11: pair i is multiplied modulo X^2 - gamma_i with
// gamma_i = 17^(2 BitRev7(i) + 1) = +-zetas[64 + i/2] (the sign alternates).
void polyMulCacheCompute(PolyMulCache& cache, const Poly& b) noexcept {
  for (int i = 0; i < n / 4; ++i) {
    cache.c[2 * i] = fqmul(b.c[4 * i + 1], zetas[64 + i]);
    cache.c[2 * i + 1] = fqmul(b.c[4 * i + 3], static_cast<std::int16_t>(-zetas[64 + i]));
  }
}

// FIPS 203, Algorithm 12 summed over the k vector entries in 32 bits:
// c0 = a0 b0 + a1 b1 gamma, c1 = a0 b1 + a1 b0. With a < q, |b| <= q/2 and |b1 gamma| < q each sum stays
// below k * 1.5 q^2 < q * 2^15, the input bound of montgomeryReduce.
void polyVecBasemulAcc(Poly& r, const PolyVec& a, const PolyVec& b, const PolyVecMulCache& bCache) noexcept {
  std::int32_t even[n / 2];
  std::int32_t odd[n / 2];
  for (int i = 0; i < n / 2; ++i) {
    even[i] = 0;
    odd[i] = 0;
  }
  for (int v = 0; v < k; ++v) {
    const std::int16_t* av = a[v].c.data();
    const std::int16_t* bv = b[v].c.data();
    const std::int16_t* cv = bCache[v].c.data();
    for (int i = 0; i < n / 2; ++i) {
      const std::int32_t a0 = av[2 * i], a1 = av[2 * i + 1];
      const std::int32_t b0 = bv[2 * i], b1 = bv[2 * i + 1];
      even[i] += a0 * b0 + a1 * cv[i];
      odd[i] += a0 * b1 + a1 * b0;
    }
  }
  for (int i = 0; i < n / 2; ++i) {
    r.c[2 * i] = montgomeryReduce(even[i]);
    r.c[2 * i + 1] = montgomeryReduce(odd[i]);
  }
}

}  // namespace qorm2::crypto::mlkem
