// Byte encodings and compression for ML-KEM polynomials.
// Constant time: Compress_d divides by q through a multiplication by a precomputed reciprocal and a
// shift; encoding and decoding are fixed bit moves with no data-dependent branch or index.
//
// References:
//   FIPS 203, Section 4.2.1 (Compress_d, Decompress_d), Algorithm 5 (ByteEncode_d), Algorithm 6
//   (ByteDecode_d).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mlkem_poly.h"

namespace qorm2::crypto::mlkem {

// compress returns Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), without a division.
inline std::uint32_t compress(std::int16_t x, int d) noexcept {
  // floor(y / q) == (y * m) >> 40 for all y < 2^23 with m = ceil(2^40 / q).
  constexpr std::uint64_t m = ((std::uint64_t{1} << 40) + q - 1) / q;
  const std::uint64_t y = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << d) + q / 2;
  return static_cast<std::uint32_t>((y * m) >> 40) & ((1u << d) - 1);
}

// decompress returns Decompress_d(y) = round(q y / 2^d) for y in [0, 2^d).
inline std::int16_t decompress(std::uint32_t y, int d) noexcept {
  return static_cast<std::int16_t>((y * q + (1u << (d - 1))) >> d);
}

// polyToBytes is ByteEncode_12 (FIPS 203, Algorithm 5) of p with |coefficients| < q; it reduces them
// to [0, q) first. It cannot fail.
void polyToBytes(std::span<std::uint8_t, polyBytes> out, const Poly& p) noexcept;

// polyFromBytes is ByteDecode_12 (FIPS 203, Algorithm 6), which reduces each 12-bit value mod q.
// It returns false when some value was >= q (the encapsulation-key modulus check of FIPS 203, Section 7.2);
// the decoded polynomial is reduced either way.
bool polyFromBytes(Poly& p, std::span<const std::uint8_t, polyBytes> in) noexcept;

// polyCompressDu / polyDecompressDu: ByteEncode_11(Compress_11(u)) and its inverse (FIPS 203, Algorithm 14
// step 22, Algorithm 15 step 3). The input to compression has |coefficients| < q.
void polyCompressDu(std::span<std::uint8_t, polyCompressedDuBytes> out, const Poly& p) noexcept;
void polyDecompressDu(Poly& p, std::span<const std::uint8_t, polyCompressedDuBytes> in) noexcept;

// polyCompressDv / polyDecompressDv: ByteEncode_5(Compress_5(v)) and its inverse (Algorithm 14 step 23,
// Algorithm 15 step 4).
void polyCompressDv(std::span<std::uint8_t, polyCompressedDvBytes> out, const Poly& p) noexcept;
void polyDecompressDv(Poly& p, std::span<const std::uint8_t, polyCompressedDvBytes> in) noexcept;

// polyFromMsg is Decompress_1(ByteDecode_1(m)) (Algorithm 14, step 20): bit b becomes b * 1665.
void polyFromMsg(Poly& p, std::span<const std::uint8_t, symBytes> msg) noexcept;

// polyToMsg is ByteEncode_1(Compress_1(w)) (Algorithm 15, step 7) for |coefficients| < q.
void polyToMsg(std::span<std::uint8_t, symBytes> msg, const Poly& p) noexcept;

}  // namespace qorm2::crypto::mlkem
