// ML-DSA-87 bit packing.
// Constant time: shifts and masks only, except HintBitPack/HintBitUnpack, which handle public hints.
//
// References:
//   FIPS 204, Algorithms 16-21 and 28.
#include "crypto/mldsa_packing.h"

#include <algorithm>

namespace qorm2::crypto::mldsa {
namespace {

// Packs 8 coefficients of `bits` bits each (values already offset to [0, 2^bits)) into `bits` bytes,
// least significant bit first. FIPS 204 Algorithm 16 (SimpleBitPack), one group at a time.
template <int bits, class Map>
void packBits(std::uint8_t* out, const Poly& a, Map map) noexcept {
  // Eight coefficients fill a whole number of bytes, so each group starts on a byte boundary with
  // an empty accumulator.
  for (int g = 0; g < n / 8; ++g) {
    std::uint64_t acc = 0;
    int filled = 0;
    std::uint8_t* o = out + g * bits;
    for (int i = 0; i < 8; ++i) {
      acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(map(a.c[8 * g + i]))) << filled;
      filled += bits;
      // At 10 bits, the first coefficient emits one byte and leaves 2 bits, the second makes 12
      // and leaves 4; after the eighth nothing is left.
      while (filled >= 8) {
        *o++ = static_cast<std::uint8_t>(acc);
        acc >>= 8;
        filled -= 8;
      }
    }
  }
}

// The inverse of packBits. FIPS 204 Algorithm 18 (SimpleBitUnpack).
template <int bits, class Map>
void unpackBits(Poly& a, const std::uint8_t* in, Map map) noexcept {
  constexpr std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (int g = 0; g < n / 8; ++g) {
    std::uint64_t acc = 0;
    int filled = 0;
    const std::uint8_t* p = in + g * bits;
    for (int i = 0; i < 8; ++i) {
      // At 3 bits, one byte serves two coefficients and leaves 2 bits, so the third loads another
      // byte.
      while (filled < bits) {
        acc |= static_cast<std::uint64_t>(*p++) << filled;
        filled += 8;
      }
      a.c[8 * g + i] = map(static_cast<std::int32_t>(acc & mask));
      acc >>= bits;
      filled -= bits;
    }
  }
}

}  // namespace

void packT1(std::span<std::uint8_t, polyT1Bytes> out, const Poly& t1) noexcept {
  packBits<10>(out.data(), t1, [](std::int32_t x) { return x; });
}
void unpackT1(Poly& t1, std::span<const std::uint8_t, polyT1Bytes> in) noexcept {
  unpackBits<10>(t1, in.data(), [](std::int32_t x) { return x; });
}

void packT0(std::span<std::uint8_t, polyT0Bytes> out, const Poly& t0) noexcept {
  // Maps (-2^12, 2^12] onto [0, 2^13): 4096 becomes 0 and -4095 becomes 8191. The same subtraction
  // in unpackT0 undoes it.
  packBits<13>(out.data(), t0, [](std::int32_t x) { return (1 << (d - 1)) - x; });
}
void unpackT0(Poly& t0, std::span<const std::uint8_t, polyT0Bytes> in) noexcept {
  unpackBits<13>(t0, in.data(), [](std::int32_t x) { return (1 << (d - 1)) - x; });
}

void packEta(std::span<std::uint8_t, polyEtaBytes> out, const Poly& s) noexcept {
  packBits<3>(out.data(), s, [](std::int32_t x) { return eta - x; });
}
void unpackEta(Poly& s, std::span<const std::uint8_t, polyEtaBytes> in) noexcept {
  unpackBits<3>(s, in.data(), [](std::int32_t x) { return eta - x; });
}

void packZ(std::span<std::uint8_t, polyZBytes> out, const Poly& z) noexcept {
  packBits<20>(out.data(), z, [](std::int32_t x) { return gamma1 - x; });
}
void unpackZ(Poly& z, std::span<const std::uint8_t, polyZBytes> in) noexcept {
  // A 20-bit field can decode to values up to gamma1, so the tighter bound on z is left to the
  // norm check in verifyInternal.
  unpackBits<20>(z, in.data(), [](std::int32_t x) { return gamma1 - x; });
}

void packW1(std::span<std::uint8_t, polyW1Bytes> out, const Poly& w1) noexcept {
  // Each value must fit in 4 bits, or it would spill into its neighbour's half of the byte.
  for (int i = 0; i < n / 2; ++i) out[i] = static_cast<std::uint8_t>(w1.c[2 * i] | (w1.c[2 * i + 1] << 4));
}

// FIPS 204 Algorithm 20 (HintBitPack).
void packHints(std::span<std::uint8_t, omega + k> out, const PolyVecK& h) noexcept {
  std::fill(out.begin(), out.end(), 0);
  int index = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < n; ++j) {
      // The total must not exceed omega, which signInternal checks first; otherwise positions
      // would run into the counters.
      if (h[i].c[j] != 0) out[index++] = static_cast<std::uint8_t>(j);
    }
    // The counter is a running total: 3 hints, then 2, store 3 and 5.
    out[omega + i] = static_cast<std::uint8_t>(index);
  }
}

// FIPS 204 Algorithm 21 (HintBitUnpack).
bool unpackHints(PolyVecK& h, std::span<const std::uint8_t, omega + k> in) noexcept {
  for (auto& p : h) p.c.fill(0);
  int index = 0;
  for (int i = 0; i < k; ++i) {
    const int end = in[omega + i];
    // Totals may repeat (no hints here) but not fall, and one above omega would read counters as
    // positions.
    if (end < index || end > omega) return false;
    for (int first = index; index < end; ++index) {
      // Strictly rising positions give each hint set a single encoding; the order restarts with
      // each polynomial.
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  // Unused positions must be zero, as packHints leaves them, or one signature would have several
  // accepted encodings.
  for (int i = index; i < omega; ++i) {
    if (in[i] != 0) return false;
  }
  return true;
}

}  // namespace qorm2::crypto::mldsa
