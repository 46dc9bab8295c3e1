// ML-DSA-87 sampling: the public matrix A-hat, the secret vectors s1 and s2, the masking vector y
// and the challenge c, all expanded from seeds with SHAKE128 / SHAKE256.
// Constant time: ExpandA and SampleInBall read only public seeds (rho, c~); RejBoundedPoly works on
// secret bytes without branches except on whether a half-byte is rejected, which says nothing about
// the accepted coefficients and is declassified; ExpandMask is branch-free.
//
// References:
//   FIPS 204, Section 7.3 (Algorithms 29-34: SampleInBall, RejNTTPoly, RejBoundedPoly, ExpandA,
//   ExpandS, ExpandMask) and Section 7.1 (Algorithms 14-15: CoeffFromThreeBytes, CoeffFromHalfByte).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mldsa_poly.h"

namespace qorm2::crypto::mldsa {

// expandA fills A-hat from the 32-byte public seed rho. FIPS 204 Algorithm 32.
void expandA(Matrix& a, std::span<const std::uint8_t, seedBytes> rho) noexcept;

// expandS derives s1 and s2, coefficients in [-eta, eta], from the 64-byte secret seed rho'.
// FIPS 204 Algorithm 33.
void expandS(PolyVecL& s1, PolyVecK& s2, std::span<const std::uint8_t, crhBytes> rhoPrime) noexcept;

// expandMask derives y, coefficients in (-gamma1, gamma1], from rho'' and the counter kappa.
// FIPS 204 Algorithm 34.
void expandMask(PolyVecL& y, std::span<const std::uint8_t, crhBytes> rhoPrime2, std::uint16_t kappa) noexcept;

// sampleInBall derives c with tau coefficients +-1 from the public challenge hash c~.
// FIPS 204 Algorithm 29.
void sampleInBall(Poly& c, std::span<const std::uint8_t, lambdaBytes> cTilde) noexcept;

}  // namespace qorm2::crypto::mldsa
