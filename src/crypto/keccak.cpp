// Keccak-f[1600] permutation and the sponge construction behind SHA3-256, SHA3-512, SHAKE128 and SHAKE256.
// Constant time: the permutation and the sponge use no data-dependent branch or table index.
//
// References:
//   FIPS 202, SHA-3 Standard: Permutation-Based Hash and Extendable-Output Functions (2015):
//     Section 3.2 (step mappings theta, rho, pi, chi, iota), Algorithm 7 (Keccak-p),
//     Algorithm 8 (SPONGE), Section 5.1 (pad10*1), Section 6 (SHA-3 and SHAKE domain bits).
#include "crypto/keccak.h"

#include <bit>
#include <cstring>

#include "crypto/ct.h"

namespace qorm2::crypto {
namespace {

// FIPS 202, Algorithm 5 (rc) evaluated for the 24 rounds of Keccak-f[1600].
constexpr std::uint64_t roundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// FIPS 202, Section 3.2.2 (rho offsets), lane index x + 5y.
constexpr int rhoOffsets[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// FIPS 202, Section 3.2.3 (pi): lane (x, y) moves to (y, 2x + 3y mod 5).
constexpr int piTarget(int i) {
  const int x = i % 5, y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

inline std::uint64_t loadLe64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void storeLe64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

// XORs len bytes into the state, starting at byte offset pos of the rate part.
void xorBytes(std::array<std::uint64_t, 25>& s, std::size_t pos, const std::uint8_t* in,
              std::size_t len) noexcept {
  while (len != 0 && pos % 8 != 0) {
    s[pos / 8] ^= static_cast<std::uint64_t>(*in++) << (8 * (pos % 8));
    ++pos;
    --len;
  }
  for (; len >= 8; len -= 8, pos += 8, in += 8) s[pos / 8] ^= loadLe64(in);
  for (; len != 0; --len, ++pos) s[pos / 8] ^= static_cast<std::uint64_t>(*in++) << (8 * (pos % 8));
}

// Copies len bytes out of the state, starting at byte offset pos.
void extractBytes(const std::array<std::uint64_t, 25>& s, std::size_t pos, std::uint8_t* out,
                  std::size_t len) noexcept {
  while (len != 0 && pos % 8 != 0) {
    *out++ = static_cast<std::uint8_t>(s[pos / 8] >> (8 * (pos % 8)));
    ++pos;
    --len;
  }
  for (; len >= 8; len -= 8, pos += 8, out += 8) storeLe64(out, s[pos / 8]);
  for (; len != 0; --len, ++pos) *out++ = static_cast<std::uint8_t>(s[pos / 8] >> (8 * (pos % 8)));
}

}  // namespace

// FIPS 202, Algorithm 7 (Keccak-p[1600, 24]) with theta, rho, pi, chi and iota fused per round.
void keccakF1600(std::array<std::uint64_t, 25>& state) noexcept {
  std::uint64_t a[25];
  std::uint64_t b[25];
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
    // theta (Algorithm 1)
    std::uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      // rho and pi (Algorithms 2 and 3)
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[piTarget(i)] = std::rotl(a[i] ^ d[i % 5], rhoOffsets[i]);
      // chi (Algorithm 4)
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int y = i / 5 * 5, x = i % 5;
      a[i] = b[i] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota (Algorithm 6)
    a[0] ^= roundConstants[round];
  }
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

Sponge::~Sponge() { ctWipeObject(state_); }

// FIPS 202, Algorithm 8, absorbing phase, fed incrementally.
void Sponge::absorb(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  if (pos_ != 0) {
    const std::size_t take = len < rate_ - pos_ ? len : rate_ - pos_;
    xorBytes(state_, pos_, in, take);
    pos_ += take;
    in += take;
    len -= take;
    if (pos_ < rate_) return;
    keccakF1600(state_);
    pos_ = 0;
  }
  while (len >= rate_) {
    for (std::size_t i = 0; i < rate_ / 8; ++i) state_[i] ^= loadLe64(in + 8 * i);
    keccakF1600(state_);
    in += rate_;
    len -= rate_;
  }
  xorBytes(state_, 0, in, len);
  pos_ = len;
}

// FIPS 202, Section 5.1 (pad10*1) with the domain bits of Section 6 folded into dsByte.
void Sponge::finish() noexcept {
  state_[pos_ / 8] ^= static_cast<std::uint64_t>(ds_) << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccakF1600(state_);
  pos_ = 0;  // a whole block of output is ready
  squeezing_ = true;
}

// FIPS 202, Algorithm 8, squeezing phase, drawn incrementally.
void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  std::uint8_t* p = out.data();
  std::size_t len = out.size();
  while (len != 0) {
    if (pos_ == rate_) {
      keccakF1600(state_);
      pos_ = 0;
    }
    const std::size_t take = len < rate_ - pos_ ? len : rate_ - pos_;
    extractBytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    len -= take;
  }
}

void Sponge::squeezeBlocks(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  if (pos_ != 0 && pos_ != rate_) {  // mid-block after an odd squeeze: keep the byte stream exact
    squeeze(out);
    return;
  }
  std::uint8_t* p = out.data();
  for (std::size_t n = out.size() / rate_; n != 0; --n, p += rate_) {
    if (pos_ == rate_) keccakF1600(state_);
    for (std::size_t i = 0; i < rate_ / 8; ++i) storeLe64(p + 8 * i, state_[i]);
    pos_ = rate_;
  }
  if (out.size() % rate_ != 0) squeeze(std::span<std::uint8_t>(p, out.size() % rate_));
}

// FIPS 202, Section 6.1: SHA3-256(M) = KECCAK[512](M || 01, 256).
void sha3_256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> in) noexcept {
  Sponge s(136, 0x06);
  s.absorb(in);
  s.squeeze(out);
}

// FIPS 202, Section 6.1: SHA3-512(M) = KECCAK[1024](M || 01, 512).
void sha3_512(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> in) noexcept {
  Sponge s(72, 0x06);
  s.absorb(in);
  s.squeeze(out);
}

// FIPS 202, Section 6.2: SHAKE256(M, d) = KECCAK[512](M || 1111, d).
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept {
  Shake256 s;
  s.absorb(in);
  s.squeeze(out);
}

}  // namespace qorm2::crypto
