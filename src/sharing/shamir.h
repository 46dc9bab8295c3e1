// Shamir secret sharing over GF(2^8) (the AES field, x^8 + x^4 + x^3 + x + 1), byte by
// byte, with an 8-byte SHA-256 integrity tag appended to the secret before splitting.
// Share strings: "QRMSH1:<x>:<k>:<secret length>:<base64 share data>".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace qorm2 {

// shamirTagSize is the length of the integrity tag carried after the secret in every share.
inline constexpr std::size_t shamirTagSize = 8;

// gf256Mul multiplies two field elements in a fixed 8 rounds with no branch or table
// lookup on either operand. It cannot fail.
std::uint8_t gf256Mul(std::uint8_t a, std::uint8_t b) noexcept;

// gf256Inv returns a^254, the inverse of every non-zero element (0 for 0), doing the
// same work for every input. It cannot fail.
std::uint8_t gf256Inv(std::uint8_t a) noexcept;

// ShareItem is one parsed share: its evaluation point and its share data.
struct ShareItem {
  std::uint8_t x = 0;
  SecretBytes data;
};

// evaluatePolynomial returns the polynomial with coefficients coeffs (constant term
// first) at x, by Horner's rule. It cannot fail.
std::uint8_t evaluatePolynomial(ByteView coeffs, std::uint8_t x) noexcept;

// interpolateAtZero writes into out the Lagrange interpolation at x = 0 of the shares
// in subset, byte by byte. The x values must be distinct and every share's data must
// be out.size() bytes long; an empty subset gives all zeros. It cannot fail.
void interpolateAtZero(std::span<const ShareItem> subset, MutableByteView out) noexcept;

// splitShamir splits a non-empty secret into totalShares share strings, any threshold
// of which recover it, in order of x (1 first). It fails with "invalid Shamir
// parameters (2 <= k <= n <= 255)" for other parameters or an empty secret, or with
// the random source's error.
[[nodiscard]] Result<std::vector<std::string>> splitShamir(ByteView secret, std::int64_t totalShares,
                                                           std::int64_t threshold);

// checkShamirParameters fails as splitShamir does for totalShares and threshold
// outside 2 <= k <= n <= 255, before any secret is at hand.
[[nodiscard]] Status checkShamirParameters(std::int64_t totalShares, std::int64_t threshold);

// recoverShamir rebuilds the secret from share strings, using the first threshold
// shares with distinct x in argument order, and checks the integrity tag. It fails
// with "need at least 2 shares", "invalid share format: <string>", "corrupt share
// header", "invalid share threshold or length", "mismatched share threshold or
// length", "unexpected share payload length", "insufficient unique shares: have N,
// need K" or "integrity check failed: insufficient or corrupted shares".
[[nodiscard]] Result<SecretBytes> recoverShamir(std::span<const std::string> shareStrs);

// trimShareText removes leading and trailing white space (ASCII and the Unicode space
// characters) from text. It cannot fail.
std::string_view trimShareText(std::string_view text) noexcept;

}  // namespace qorm2
