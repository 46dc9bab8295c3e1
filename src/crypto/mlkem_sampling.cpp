// Sampling for ML-KEM: SampleNTT by rejection on SHAKE128 output, SamplePolyCBD_2 on SHAKE256 output.
// Constant time: the rejection loop branches on the public XOF stream of rho only; the binomial sampler
// is straight-line bit arithmetic. The PRF output (secret) is wiped before returning.
//
// References:
//   FIPS 203, Algorithm 7 (SampleNTT), Algorithm 8 (SamplePolyCBD), Section 4.1 (PRF_eta, XOF).
//   FIPS 202, Section 6.2 (SHAKE128, SHAKE256).
#include "crypto/mlkem_sampling.h"

#include <cstring>

#include "crypto/ct.h"
#include "crypto/keccak.h"

namespace qorm2::crypto::mlkem {
namespace {

constexpr std::size_t shake128Rate = 168;
// Three blocks give the 256 coefficients in all but rare cases; further blocks are drawn one at a time.
constexpr std::size_t firstBlocks = 3;

// FIPS 203, Algorithm 7, steps 5-15: two 12-bit candidates per 3 bytes, kept when below q.
int rejectUniform(std::int16_t* out, int want, const std::uint8_t* buf, std::size_t len) noexcept {
  int count = 0;
  for (std::size_t pos = 0; count < want && pos + 3 <= len; pos += 3) {
    const int d1 = (buf[pos] | (buf[pos + 1] << 8)) & 0xFFF;
    const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    if (d1 < q) out[count++] = static_cast<std::int16_t>(d1);
    if (d2 < q && count < want) out[count++] = static_cast<std::int16_t>(d2);
  }
  return count;
}

// FIPS 203, Algorithm 7 (SampleNTT) on XOF(rho || b0 || b1).
void sampleNtt(Poly& p, std::span<const std::uint8_t, symBytes> rho, std::uint8_t b0,
               std::uint8_t b1) noexcept {
  std::uint8_t seed[symBytes + 2];
  std::memcpy(seed, rho.data(), symBytes);
  seed[symBytes] = b0;
  seed[symBytes + 1] = b1;
  Shake128 xof;
  xof.absorb(seed);
  std::uint8_t buf[firstBlocks * shake128Rate];
  xof.squeezeBlocks(buf);
  int count = rejectUniform(p.c.data(), n, buf, sizeof buf);
  while (count < n) {
    xof.squeezeBlocks(std::span(buf, shake128Rate));
    count += rejectUniform(p.c.data() + count, n - count, buf, shake128Rate);
  }
}

}  // namespace

void genMatrix(Matrix& a, std::span<const std::uint8_t, symBytes> rho, bool transposed) noexcept {
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      const auto row = static_cast<std::uint8_t>(i), col = static_cast<std::uint8_t>(j);
      if (transposed) {
        sampleNtt(a[i][j], rho, row, col);
      } else {
        sampleNtt(a[i][j], rho, col, row);
      }
    }
  }
}

// FIPS 203, Algorithm 8 for eta = 2: each coefficient is (b0 + b1) - (b2 + b3) over four consecutive bits.
// Summing adjacent bit pairs of a 32-bit word first handles eight coefficients at once.
void sampleCbdEta2(Poly& p, std::span<const std::uint8_t, symBytes> sigma, std::uint8_t nonce) noexcept {
  std::uint8_t buf[cbdBytes];
  Shake256 prf;
  prf.absorb(sigma);
  prf.absorb(std::span(&nonce, 1));
  prf.squeeze(buf);
  for (int i = 0; i < n / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) |
                            (static_cast<std::uint32_t>(buf[4 * i + 1]) << 8) |
                            (static_cast<std::uint32_t>(buf[4 * i + 2]) << 16) |
                            (static_cast<std::uint32_t>(buf[4 * i + 3]) << 24);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
  ctWipe(buf, sizeof buf);
}

}  // namespace qorm2::crypto::mlkem
