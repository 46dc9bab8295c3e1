// Byte encodings and compression for ML-KEM polynomials.
// Constant time: no branch, table index or division depends on a coefficient; Compress_d uses a
// multiply-shift reciprocal of q, the reduction mod q in ByteDecode_12 and the message bit expansion
// use masks.
//
// References:
//   FIPS 203, Section 4.2.1 (Compress_d, Decompress_d), Algorithms 5 and 6 (ByteEncode_d, ByteDecode_d).
#include "crypto/mlkem_packing.h"

namespace qorm2::crypto::mlkem {
namespace {

// FIPS 203, Algorithm 5 for d < 12: groups of 8 d-bit values fill exactly d bytes, least significant bit
// first.
template <int d>
void packBits(std::uint8_t* out, const std::uint32_t (&v)[n]) noexcept {
  for (int g = 0; g < n / 8; ++g) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 8; ++i) {
      acc |= static_cast<std::uint64_t>(v[8 * g + i]) << bits;
      bits += d;
      while (bits >= 8) {
        *out++ = static_cast<std::uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
  }
}

// FIPS 203, Algorithm 6 for d < 12.
template <int d>
void unpackBits(std::uint32_t (&v)[n], const std::uint8_t* in) noexcept {
  for (int g = 0; g < n / 8; ++g) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 8; ++i) {
      while (bits < d) {
        acc |= static_cast<std::uint64_t>(*in++) << bits;
        bits += 8;
      }
      v[8 * g + i] = static_cast<std::uint32_t>(acc) & ((1u << d) - 1);
      acc >>= d;
      bits -= d;
    }
  }
}

template <int d>
void compressPoly(std::uint8_t* out, const Poly& p) noexcept {
  std::uint32_t v[n];
  for (int i = 0; i < n; ++i) v[i] = compress(toCanonical(barrettReduce(p.c[i])), d);
  packBits<d>(out, v);
}

template <int d>
void decompressPoly(Poly& p, const std::uint8_t* in) noexcept {
  std::uint32_t v[n];
  unpackBits<d>(v, in);
  for (int i = 0; i < n; ++i) p.c[i] = decompress(v[i], d);
}

}  // namespace

// FIPS 203, Algorithm 5 for d = 12: two coefficients in three bytes.
void polyToBytes(std::span<std::uint8_t, polyBytes> out, const Poly& p) noexcept {
  for (int i = 0; i < n / 2; ++i) {
    const auto a = static_cast<std::uint16_t>(toCanonical(barrettReduce(p.c[2 * i])));
    const auto b = static_cast<std::uint16_t>(toCanonical(barrettReduce(p.c[2 * i + 1])));
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// FIPS 203, Algorithm 6 for d = 12, including its reduction mod q (a masked conditional subtraction).
bool polyFromBytes(Poly& p, std::span<const std::uint8_t, polyBytes> in) noexcept {
  std::uint32_t notReduced = 0;  // sign bit clear in some (value - q) means value >= q
  for (int i = 0; i < n / 2; ++i) {
    const std::int32_t a = in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8);
    const std::int32_t b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    const std::int32_t ra = a - q, rb = b - q;
    notReduced |= ~static_cast<std::uint32_t>(ra) | ~static_cast<std::uint32_t>(rb);
    p.c[2 * i] = static_cast<std::int16_t>(ra + ((ra >> 31) & q));
    p.c[2 * i + 1] = static_cast<std::int16_t>(rb + ((rb >> 31) & q));
  }
  return (notReduced >> 31) == 0;
}

void polyCompressDu(std::span<std::uint8_t, polyCompressedDuBytes> out, const Poly& p) noexcept {
  compressPoly<du>(out.data(), p);
}

void polyDecompressDu(Poly& p, std::span<const std::uint8_t, polyCompressedDuBytes> in) noexcept {
  decompressPoly<du>(p, in.data());
}

void polyCompressDv(std::span<std::uint8_t, polyCompressedDvBytes> out, const Poly& p) noexcept {
  compressPoly<dv>(out.data(), p);
}

void polyDecompressDv(Poly& p, std::span<const std::uint8_t, polyCompressedDvBytes> in) noexcept {
  decompressPoly<dv>(p, in.data());
}

// Decompress_1 maps bit 1 to round(q/2) = 1665; the bit becomes an all-ones or all-zeros mask.
void polyFromMsg(Poly& p, std::span<const std::uint8_t, symBytes> msg) noexcept {
  for (int i = 0; i < n; ++i) {
    const auto bit = static_cast<std::int16_t>((msg[i / 8] >> (i % 8)) & 1);
    p.c[i] = static_cast<std::int16_t>(-bit & ((q + 1) / 2));
  }
}

void polyToMsg(std::span<std::uint8_t, symBytes> msg, const Poly& p) noexcept {
  for (int i = 0; i < static_cast<int>(symBytes); ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= compress(toCanonical(barrettReduce(p.c[8 * i + j])), 1) << j;
    msg[i] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace qorm2::crypto::mlkem
