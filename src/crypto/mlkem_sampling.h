// Sampling for ML-KEM: the public matrix from rho and the centred-binomial secret and error polynomials.
// Constant time: SamplePolyCBD has no data-dependent branch; SampleNTT rejects on public bytes only
// (the matrix is derived from the public seed rho).
//
// References:
//   FIPS 203, Algorithm 7 (SampleNTT), Algorithm 8 (SamplePolyCBD), Section 4.1 (PRF and XOF).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/mlkem_poly.h"

namespace qorm2::crypto::mlkem {

using Matrix = std::array<PolyVec, k>;

// genMatrix fills a[i][j] = SampleNTT(rho || j || i) (FIPS 203, Algorithm 13, steps 3-7), or its
// transpose a[i][j] = SampleNTT(rho || i || j) when transposed is set (as Algorithm 14 uses it).
// Coefficients lie in [0, q). It cannot fail.
void genMatrix(Matrix& a, std::span<const std::uint8_t, symBytes> rho, bool transposed) noexcept;

// sampleCbdEta2 samples a polynomial from SamplePolyCBD_2(PRF_2(sigma, nonce)) (FIPS 203, Algorithm 8 and
// the PRF of Section 4.1). Coefficients lie in [-2, 2]. It cannot fail.
void sampleCbdEta2(Poly& p, std::span<const std::uint8_t, symBytes> sigma, std::uint8_t nonce) noexcept;

}  // namespace qorm2::crypto::mlkem
