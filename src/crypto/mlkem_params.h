// ML-KEM-1024 parameter set and the byte sizes that follow from it.
// Constant time: constants only.
//
// References:
//   FIPS 203, Module-Lattice-Based Key-Encapsulation Mechanism Standard (2024): Section 8, Table 2 and
//   Table 3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorm2::crypto::mlkem {

inline constexpr int n = 256;   // coefficients per polynomial
inline constexpr int q = 3329;  // the prime modulus
inline constexpr int k = 4;     // module rank of ML-KEM-1024
inline constexpr int eta1 = 2;
inline constexpr int eta2 = 2;
inline constexpr int du = 11;
inline constexpr int dv = 5;

inline constexpr std::size_t symBytes = 32;                      // seeds, hashes, shared secret
inline constexpr std::size_t polyBytes = 384;                    // ByteEncode_12 of one polynomial
inline constexpr std::size_t polyVecBytes = k * polyBytes;       // 1536
inline constexpr std::size_t polyCompressedDuBytes = 32 * du;    // 352
inline constexpr std::size_t polyCompressedDvBytes = 32 * dv;    // 160
inline constexpr std::size_t ekBytes = polyVecBytes + symBytes;  // 1568
inline constexpr std::size_t dkBytes = polyVecBytes + ekBytes + 2 * symBytes;              // 3168
inline constexpr std::size_t ctBytes = k * polyCompressedDuBytes + polyCompressedDvBytes;  // 1568
inline constexpr std::size_t cbdBytes = 64 * eta1;  // PRF output per polynomial

static_assert(ekBytes == 1568 && dkBytes == 3168 && ctBytes == 1568);
static_assert(eta1 == 2 && eta2 == 2, "the sampler implements SamplePolyCBD for eta = 2 only");

}  // namespace qorm2::crypto::mlkem
