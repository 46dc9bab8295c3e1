// Shamir splitting and recovery over GF(2^8).
// Constant time: the field arithmetic, the evaluation, the interpolation and the tag
// comparison have no branch or table index that depends on a secret or share byte.
#include "sharing/shamir.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "platform/crypto/compare.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/text/base64.h"
#include "platform/text/space.h"

namespace qorm2 {
namespace {

constexpr std::string_view sharePrefix = "QRMSH1";
constexpr int shareFieldCount = 5;

// lowBitMask is 0xFF when the lowest bit of v is set and 0x00 otherwise.
std::uint8_t lowBitMask(std::uint8_t v) noexcept { return static_cast<std::uint8_t>(0u - (v & 1u)); }

// payloadTag writes the first 8 bytes of SHA-256(secret) to tag; the full digest is wiped.
void payloadTag(ByteView secret, MutableByteView tag) noexcept {
  std::array<std::uint8_t, 32> digest = sha256(secret);
  std::copy_n(digest.begin(), shamirTagSize, tag.begin());
  zeroBytes(digest);
}

// parseDecimal reads an optional "+" or "-" and then decimal digits only; anything
// else, or a value outside the 64-bit range, is refused.
std::optional<std::int64_t> parseDecimal(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits too.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == lowest) return std::nullopt;
    value = -value;
  }
  return value;
}

// splitFields splits text at every ':' into at most maxFields + 1 pieces; the caller
// only needs to know whether there are exactly maxFields.
std::vector<std::string_view> splitFields(std::string_view text, std::size_t maxFields) {
  std::vector<std::string_view> fields;
  while (fields.size() <= maxFields) {
    const std::size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return fields;
}

}  // namespace

std::uint8_t gf256Mul(std::uint8_t a, std::uint8_t b) noexcept {
  std::uint8_t product = 0;
  for (int i = 0; i < 8; ++i) {
    product ^= static_cast<std::uint8_t>(a & lowBitMask(b));
    const std::uint8_t carry = lowBitMask(static_cast<std::uint8_t>(a >> 7));
    a = static_cast<std::uint8_t>((a << 1) ^ (0x1B & carry));
    b = static_cast<std::uint8_t>(b >> 1);
  }
  return product;
}

std::uint8_t gf256Inv(std::uint8_t a) noexcept {
  // a^254 = a^2 * a^4 * ... * a^128: square base every round, multiply it in from round 1 on.
  std::uint8_t result = 1;
  std::uint8_t base = a;
  for (int i = 0; i < 8; ++i) {
    if (i != 0) result = gf256Mul(result, base);
    base = gf256Mul(base, base);
  }
  return result;
}

std::uint8_t evaluatePolynomial(ByteView coeffs, std::uint8_t x) noexcept {
  std::uint8_t y = 0;
  for (std::size_t j = coeffs.size(); j-- > 0;) y = static_cast<std::uint8_t>(gf256Mul(y, x) ^ coeffs[j]);
  return y;
}

void interpolateAtZero(std::span<const ShareItem> subset, MutableByteView out) noexcept {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < subset.size(); ++i) {
    // The Lagrange basis at 0 depends only on the (public) x values.
    std::uint8_t num = 1;
    std::uint8_t den = 1;
    for (std::size_t j = 0; j < subset.size(); ++j) {
      if (j == i) continue;
      num = gf256Mul(num, subset[j].x);
      den = gf256Mul(den, static_cast<std::uint8_t>(subset[i].x ^ subset[j].x));
    }
    const std::uint8_t basis = gf256Mul(num, gf256Inv(den));
    const ByteView data = subset[i].data;
    for (std::size_t b = 0; b < out.size(); ++b) out[b] ^= gf256Mul(data[b], basis);
  }
}

Status checkShamirParameters(std::int64_t totalShares, std::int64_t threshold) {
  if (threshold < 2 || threshold > totalShares || totalShares > 255)
    return fail("invalid Shamir parameters (2 <= k <= n <= 255)");
  return {};
}

Result<std::vector<std::string>> splitShamir(ByteView secret, std::int64_t totalShares,
                                             std::int64_t threshold) {
  if (auto s = checkShamirParameters(totalShares, threshold); !s || secret.empty()) {
    return fail("invalid Shamir parameters (2 <= k <= n <= 255)");
  }
  const auto n = static_cast<std::size_t>(totalShares);
  const auto k = static_cast<std::size_t>(threshold);
  const std::size_t payloadSize = secret.size() + shamirTagSize;

  auto payload = SecretBytes::tryAllocate(payloadSize);
  if (!payload) return std::unexpected(payload.error());
  std::copy(secret.begin(), secret.end(), payload->begin());
  payloadTag(secret, payload->span().subspan(secret.size()));

  // Share x's data is row x - 1.
  auto shareData = SecretBytes::tryAllocate(n * payloadSize);
  if (!shareData) return std::unexpected(shareData.error());
  SecretBytes coeffs(k);

  for (std::size_t b = 0; b < payloadSize; ++b) {
    coeffs[0] = (*payload)[b];
    if (Status drawn = randomFill(coeffs.span().subspan(1)); !drawn) return std::unexpected(drawn.error());
    for (std::size_t x = 1; x <= n; ++x) {
      (*shareData)[(x - 1) * payloadSize + b] = evaluatePolynomial(coeffs, static_cast<std::uint8_t>(x));
    }
  }
  coeffs.reset();
  payload->reset();

  std::vector<std::string> shares;
  shares.reserve(n);
  for (std::size_t x = 1; x <= n; ++x) {
    shares.push_back(
        fmt::format("{}:{}:{}:{}:{}", sharePrefix, x, k, secret.size(),
                    base64Encode(shareData->view().subspan((x - 1) * payloadSize, payloadSize))));
  }
  return shares;
}

Result<SecretBytes> recoverShamir(std::span<const std::string> shareStrs) {
  if (shareStrs.size() < 2) return fail("need at least 2 shares");

  std::optional<std::int64_t> threshold;
  std::int64_t expectedLength = 0;
  std::array<bool, 256> seenX{};
  std::vector<ShareItem> parsed;

  for (const std::string& s : shareStrs) {
    const std::vector<std::string_view> fields = splitFields(trimShareText(s), shareFieldCount);
    if (fields.size() != shareFieldCount || fields[0] != sharePrefix) {
      return fail(fmt::format("invalid share format: {}", s));
    }
    const auto x = parseDecimal(fields[1]);
    const auto k = parseDecimal(fields[2]);
    const auto length = parseDecimal(fields[3]);
    auto data = base64DecodeSecret(fields[4]);
    if (!x || !k || !length || !data || *x < 1 || *x > 255) return fail("corrupt share header");
    // A negative threshold, or a length that would make the payload shorter than its
    // tag, describes no share that splitting can make.
    if (*k < 0 || (*length < 0 && *length >= -static_cast<std::int64_t>(shamirTagSize))) {
      return fail("invalid share threshold or length");
    }
    if (!threshold) {
      threshold = *k;
      expectedLength = *length;
    } else if (*k != *threshold || *length != expectedLength) {
      return fail("mismatched share threshold or length");
    }
    // Written so that no length from the text is added to or allocated from.
    if (*length < 0 || data->size() < shamirTagSize ||
        data->size() - shamirTagSize != static_cast<std::uint64_t>(*length)) {
      return fail("unexpected share payload length");
    }
    if (seenX[*x]) continue;  // the first share with a given x is the one used
    seenX[*x] = true;
    parsed.push_back(ShareItem{static_cast<std::uint8_t>(*x), std::move(*data)});
  }

  if (static_cast<std::int64_t>(parsed.size()) < *threshold) {
    return fail(fmt::format("insufficient unique shares: have {}, need {}", parsed.size(), *threshold));
  }
  const auto subset = std::span<const ShareItem>(parsed).first(static_cast<std::size_t>(*threshold));

  // Every share's data was checked to hold expectedLength + 8 bytes.
  const auto secretSize = static_cast<std::size_t>(expectedLength);
  SecretBytes recovered(parsed.front().data.size());
  interpolateAtZero(subset, recovered);

  SecretBytes secret(recovered.view().first(secretSize));
  std::array<std::uint8_t, shamirTagSize> tag{};
  payloadTag(secret, tag);
  const bool intact = ctEqual(tag, recovered.view().subspan(secretSize));
  zeroBytes(tag);
  recovered.reset();
  if (!intact) {
    secret.reset();
    return fail("integrity check failed: insufficient or corrupted shares");
  }
  return secret;
}

std::string_view trimShareText(std::string_view text) noexcept { return trimUnicodeSpace(text); }

}  // namespace qorm2
