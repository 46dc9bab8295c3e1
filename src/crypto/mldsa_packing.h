// ML-DSA-87 encodings: bit packing of polynomials, the public key, the secret key, the signature
// and the commitment w1.
// Constant time: packing and unpacking use shifts and masks only; the hint encoding branches on
// hint bits, which are public once a signature is accepted (signing declassifies them first).
//
// References:
//   FIPS 204, Section 7.1 (Algorithms 16-21: SimpleBitPack, BitPack, SimpleBitUnpack, BitUnpack,
//   HintBitPack, HintBitUnpack) and Section 7.2 (Algorithms 22-28: pkEncode, pkDecode, skEncode,
//   skDecode, sigEncode, sigDecode, w1Encode).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mldsa_poly.h"

namespace qorm2::crypto::mldsa {

// packT1 / unpackT1: 10-bit coefficients in [0, 2^10). FIPS 204 Algorithms 16 and 18.
void packT1(std::span<std::uint8_t, polyT1Bytes> out, const Poly& t1) noexcept;
void unpackT1(Poly& t1, std::span<const std::uint8_t, polyT1Bytes> in) noexcept;

// packT0 / unpackT0: coefficients in (-2^12, 2^12], stored as 2^12 - c in 13 bits. Algorithms 17 and 19.
void packT0(std::span<std::uint8_t, polyT0Bytes> out, const Poly& t0) noexcept;
void unpackT0(Poly& t0, std::span<const std::uint8_t, polyT0Bytes> in) noexcept;

// packEta / unpackEta: coefficients in [-2, 2], stored as 2 - c in 3 bits. Algorithms 17 and 19.
// Unpacking accepts every 3-bit value (so 2 - c may reach -5): keys are not validated.
void packEta(std::span<std::uint8_t, polyEtaBytes> out, const Poly& s) noexcept;
void unpackEta(Poly& s, std::span<const std::uint8_t, polyEtaBytes> in) noexcept;

// packZ / unpackZ: coefficients in (-gamma1, gamma1], stored as gamma1 - c in 20 bits. Algorithms 17 and 19.
void packZ(std::span<std::uint8_t, polyZBytes> out, const Poly& z) noexcept;
void unpackZ(Poly& z, std::span<const std::uint8_t, polyZBytes> in) noexcept;

// packW1 writes the 4-bit high parts of w. FIPS 204 Algorithm 28 (w1Encode) for one polynomial.
void packW1(std::span<std::uint8_t, polyW1Bytes> out, const Poly& w1) noexcept;

// packHints writes the 0/1 hint vector h as omega positions and k running counts.
// FIPS 204 Algorithm 20 (HintBitPack). h must hold at most omega ones.
void packHints(std::span<std::uint8_t, omega + k> out, const PolyVecK& h) noexcept;

// unpackHints reads a hint encoding and returns false for a malformed one: counts that decrease or
// exceed omega, positions not strictly increasing within a polynomial, or non-zero padding.
// FIPS 204 Algorithm 21 (HintBitUnpack).
bool unpackHints(PolyVecK& h, std::span<const std::uint8_t, omega + k> in) noexcept;

}  // namespace qorm2::crypto::mldsa
