// ML-DSA-87 sampling from SHAKE output, squeezed in whole blocks.
// Constant time: see mldsa_sample.h; the only data-dependent branches are on public seeds or on
// declassified rejection decisions.
//
// References:
//   FIPS 204, Algorithms 14, 15, 29-34.
#include "crypto/mldsa_sample.h"

#include <array>

#include "crypto/ct.h"
#include "crypto/keccak.h"

namespace qorm2::crypto::mldsa {
namespace {

constexpr std::size_t shake128Rate = 168;
constexpr std::size_t shake256Rate = 136;

// FIPS 204 Algorithm 30 (RejNTTPoly), with Algorithm 14 (CoeffFromThreeBytes) inlined.
// Five blocks (840 bytes) almost always give 256 coefficients; more are squeezed one at a time.
void rejNttPoly(Poly& a, Shake128& xof) noexcept {
  std::array<std::uint8_t, 5 * shake128Rate> buf;
  xof.squeezeBlocks(buf);
  std::size_t len = buf.size();
  int count = 0;
  while (true) {
    for (std::size_t pos = 0; pos + 3 <= len && count < n; pos += 3) {
      const std::int32_t t = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
      if (t < q) a.c[count++] = t;
    }
    if (count == n) return;
    len = shake128Rate;  // 168 is a multiple of 3, so no bytes carry over
    xof.squeezeBlocks(std::span(buf).first(len));
  }
}

// FIPS 204 Algorithm 31 (RejBoundedPoly) for eta = 2, with Algorithm 15 (CoeffFromHalfByte):
// a half-byte b < 15 gives 2 - (b mod 5), computed without a division.
void rejBoundedPoly(Poly& a, Shake256& xof) noexcept {
  std::array<std::uint8_t, 2 * shake256Rate> buf;
  xof.squeezeBlocks(buf);
  std::size_t len = buf.size();
  int count = 0;
  while (true) {
    for (std::size_t pos = 0; pos < len && count < n; ++pos) {
      for (int half = 0; half < 2 && count < n; ++half) {
        const std::int32_t b = (buf[pos] >> (4 * half)) & 0x0F;
        const std::int32_t mod5 = b - 5 * ((b * 13) >> 6);  // exact for b <= 15
        a.c[count] = 2 - mod5;
        // Which half-bytes are rejected reveals nothing about the accepted ones.
        count += static_cast<int>(declassifyValue(static_cast<std::uint32_t>(b - 15) >> 31));
      }
    }
    if (count == n) break;
    len = shake256Rate;
    xof.squeezeBlocks(std::span(buf).first(len));
  }
  ctWipeObject(buf);
}

}  // namespace

// FIPS 204 Algorithm 32 (ExpandA): A-hat[r][s] = RejNTTPoly(rho || s || r).
void expandA(Matrix& a, std::span<const std::uint8_t, seedBytes> rho) noexcept {
  for (int r = 0; r < k; ++r) {
    for (int s = 0; s < l; ++s) {
      Shake128 xof;
      const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
      xof.absorb(rho);
      xof.absorb(index);
      rejNttPoly(a[r][s], xof);
    }
  }
}

// FIPS 204 Algorithm 33 (ExpandS): s1[r] from rho' || r, s2[r] from rho' || (r + l), 16-bit little-endian.
void expandS(PolyVecL& s1, PolyVecK& s2, std::span<const std::uint8_t, crhBytes> rhoPrime) noexcept {
  for (int r = 0; r < l + k; ++r) {
    Shake256 xof;
    const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(r), 0};
    xof.absorb(rhoPrime);
    xof.absorb(index);
    rejBoundedPoly(r < l ? s1[r] : s2[r - l], xof);
  }
}

// FIPS 204 Algorithm 34 (ExpandMask): y[r] = BitUnpack(H(rho'' || (kappa + r), 640 bytes), gamma1 - 1,
// gamma1), 20 bits per coefficient, four coefficients per ten bytes.
void expandMask(PolyVecL& y, std::span<const std::uint8_t, crhBytes> rhoPrime2,
                std::uint16_t kappa) noexcept {
  std::array<std::uint8_t, 5 * shake256Rate> buf;  // 680 >= 640
  for (int r = 0; r < l; ++r) {
    Shake256 xof;
    const auto nonce = static_cast<std::uint16_t>(kappa + r);
    const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(nonce),
                                            static_cast<std::uint8_t>(nonce >> 8)};
    xof.absorb(rhoPrime2);
    xof.absorb(index);
    xof.squeezeBlocks(buf);
    for (int i = 0; i < n / 2; ++i) {
      const std::uint8_t* p = &buf[5 * i];
      const std::uint32_t lo = p[0] | (p[1] << 8) | ((p[2] & 0x0Fu) << 16);
      const std::uint32_t hi = (p[2] >> 4) | (p[3] << 4) | (static_cast<std::uint32_t>(p[4]) << 12);
      y[r].c[2 * i] = gamma1 - static_cast<std::int32_t>(lo);
      y[r].c[2 * i + 1] = gamma1 - static_cast<std::int32_t>(hi);
    }
  }
  ctWipeObject(buf);
}

// FIPS 204 Algorithm 29 (SampleInBall): the first 8 bytes of H(c~) give the signs, later bytes
// the positions, by a Fisher-Yates style shuffle with rejection.
void sampleInBall(Poly& c, std::span<const std::uint8_t, lambdaBytes> cTilde) noexcept {
  Shake256 xof;
  xof.absorb(cTilde);
  std::array<std::uint8_t, shake256Rate> buf;
  xof.squeezeBlocks(buf);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  c.c.fill(0);
  for (int i = n - tau; i < n; ++i) {
    std::uint8_t j;
    do {
      if (pos == buf.size()) {
        xof.squeezeBlocks(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace qorm2::crypto::mldsa
