/*
 * Tests secret sharing from the field arithmetic up to whole share strings. Multiplication and
 * inverse in GF(256) are compared with a plain bitwise product over all inputs. Splitting is
 * checked for its text format and limits, and recovery for every subset and order of a 3 of 5
 * split. Small helpers rewrite one field or flip one bit of a good share, so that most error rows
 * differ from a valid case in one known place. What recovery returns rests on the check bytes
 * stored with the secret, which many of the last rows aim at.
 */
#include "sharing/shamir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/text/base64.h"

namespace qorm2 {
namespace {

// The message for shares that pass every header check but combine to bytes whose check value does
// not match.
const std::string insufficientOrCorrupt = "integrity check failed: insufficient or corrupted shares";

// Schoolbook product: carry-less multiply, then reduce by x^8 + x^4 + x^3 + x + 1.
std::uint8_t referenceMul(std::uint8_t a, std::uint8_t b) {
  // Two 8-bit factors give a product of up to 15 bits, with bit 14 = 7 + 7 as the highest, so the
  // sum needs more room than a byte.
  unsigned wide = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) wide ^= unsigned{a} << i;
  }
  // Must run from the top down: clearing one bit may set lower ones above bit 7, which later
  // rounds then clear. For 0x80 * 0x02 the product is 0x100, and removing 0x11B leaves 0x1B.
  for (int bit = 14; bit >= 8; --bit) {
    if (wide & (1u << bit)) wide ^= 0x11Bu << (bit - 8);
  }
  return static_cast<std::uint8_t>(wide);
}

// Bytes 0xA0 to 0xBF, so each position holds a different value and a mix-up of positions would
// show.
Bytes testKey() {
  Bytes key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{0xA0});
  return key;
}

// On failure it records the error and returns an empty list instead of stopping the test, so
// callers that index the result should check its size first.
std::vector<std::string> splitOrDie(ByteView secret, int n, int k) {
  auto shares = splitShamir(secret, n, k);
  EXPECT_TRUE(shares.has_value()) << (shares ? "" : shares.error().message);
  return shares ? *shares : std::vector<std::string>{};
}

// Success gives the word "recovered", which equals none of the expected messages, so a share set
// that wrongly passes fails its row in the table.
std::string recoverError(const std::vector<std::string>& shares) {
  auto secret = recoverShamir(shares);
  return secret ? "recovered" : secret.error().message;
}

// withField replaces field `index` (0-based) of a share string.
std::string withField(const std::string& share, int index, const std::string& value) {
  // Field 0 is the prefix, 1 the point x, 2 the threshold, 3 the secret length and 4 the data. The
  // rest after the last colon is added separately, and at() throws if the index does not exist.
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t colon; (colon = share.find(':', start)) != std::string::npos; start = colon + 1) {
    fields.push_back(share.substr(start, colon - start));
  }
  fields.push_back(share.substr(start));
  fields.at(index) = value;
  std::string out = fields[0];
  for (std::size_t i = 1; i < fields.size(); ++i) out += ":" + fields[i];
  return out;
}

// withDamagedByte flips one bit of share data byte `at`.
std::string withDamagedByte(const std::string& share, std::size_t at) {
  const std::string b64 = share.substr(share.rfind(':') + 1);
  Bytes data = *base64Decode(b64);
  // For a 32-byte secret, positions 0 to 31 belong to the secret and 32 to 39 to its check bytes.
  // A flipped bit keeps the length, so the share still passes the header checks.
  data.at(at) ^= 0x01;
  return withField(share, 4, base64Encode(data));
}

TEST(Gf256, MulMatchesTheSchoolbookProductForEveryPair) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf256Mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                referenceMul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << " * " << b;
    }
  }
  // FIPS 197, section 4.2: {57} * {83} = {c1}; {53} and {ca} are inverses.
  EXPECT_EQ(gf256Mul(0x57, 0x83), 0xC1);
  EXPECT_EQ(gf256Mul(0x53, 0xCA), 0x01);
}

TEST(Gf256, InvIsTheUniqueInverseAndZeroForZero) {
  // Zero has no inverse. The function answers 0 by convention, so callers must rule out a zero
  // divisor themselves.
  EXPECT_EQ(gf256Inv(0), 0);
  for (unsigned a = 1; a < 256; ++a) {
    const auto inv = gf256Inv(static_cast<std::uint8_t>(a));
    // Uses the reference product, so a fault in gf256Mul cannot hide one in gf256Inv. In a field
    // only one value gives 1, so this fixes the result completely.
    EXPECT_EQ(referenceMul(static_cast<std::uint8_t>(a), inv), 1) << a;
  }
  EXPECT_EQ(gf256Inv(0x53), 0xCA);
}

TEST(SplitShamir, WritesOneShareStringPerPointInOrder) {
  const Bytes key = testKey();
  const auto shares = splitOrDie(key, 5, 3);
  ASSERT_EQ(shares.size(), 5u);
  for (int x = 1; x <= 5; ++x) {
    const std::string& s = shares[x - 1];
    const std::string head = "QRMSH1:" + std::to_string(x) + ":3:32:";
    ASSERT_TRUE(s.starts_with(head)) << s;
    EXPECT_EQ(s.size() - head.size(), 56u) << s;
    // 32 secret bytes and 8 check bytes.
    EXPECT_EQ(base64Decode(s.substr(head.size()))->size(), 40u);
  }
}

TEST(SplitShamir, DrawsFreshCoefficientsEachTime) {
  const Bytes key = testKey();
  // With threshold 2 each payload byte gets one random coefficient, so two equal runs over 40
  // bytes are practically impossible.
  EXPECT_NE(splitOrDie(key, 3, 2), splitOrDie(key, 3, 2));
}

TEST(SplitShamir, RefusesParametersOutsideTheLimitsWithoutWrapping) {
  const Bytes key = testKey();
  struct Case {
    std::int64_t n;
    std::int64_t k;
    std::size_t secretSize;
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  // Breaks each limit in turn, including an empty secret. The values above 2^32 would look valid
  // after a cut to 32 bits, and the extreme 64-bit values would upset arithmetic done before the
  // comparison.
  const Case cases[] = {
      {5, 1, 32},          {3, 4, 32},   {256, 3, 32},   {5, 3, 0},    {4294967301, 3, 32},  // 5 in 32 bits
      {5, 4294967298, 32},                                                                   // 2 in 32 bits
      {257, 257, 32},      {big, 3, 32}, {5, small, 32}, {-5, -3, 32},
  };
  for (const Case& c : cases) {
    auto shares = splitShamir(ByteView(key).first(c.secretSize), c.n, c.k);
    ASSERT_FALSE(shares.has_value()) << c.n << " " << c.k;
    EXPECT_EQ(shares.error().message, "invalid Shamir parameters (2 <= k <= n <= 255)");
  }
}

TEST(RecoverShamir, EveryOrderOfEverySubsetOfThresholdSizeOrMoreGivesTheSecret) {
  const Bytes key = testKey();
  const auto shares = splitOrDie(key, 5, 3);
  int checked = 0;
  // Bit i of mask stands for share i + 1. Masks with fewer than three bits set are below the
  // threshold and skipped.
  for (unsigned mask = 0; mask < 32; ++mask) {
    if (std::popcount(mask) < 3) continue;
    std::vector<std::string> subset;
    for (int i = 0; i < 5; ++i) {
      if (mask & (1u << i)) subset.push_back(shares[i]);
    }
    // next_permutation only walks forward to the last order, so without sorting first the orders
    // before the starting one would be missed.
    std::sort(subset.begin(), subset.end());
    do {
      auto secret = recoverShamir(subset);
      ASSERT_TRUE(secret.has_value()) << secret.error().message;
      ASSERT_TRUE(std::ranges::equal(secret->view(), key));
      ++checked;
    } while (std::next_permutation(subset.begin(), subset.end()));
  }
  // Ten subsets of three with 6 orders each, five of four with 24 and one of five with 120 make
  // 300. The count guards against a loop that silently does too little.
  EXPECT_EQ(checked, 60 + 5 * 24 + 120);
}

TEST(RecoverShamir, RoundTripsAtTheEdgesOfTheParameters) {
  const Bytes oneByte = {0x00};
  // The smallest split, the most shares with the lowest threshold, and the most shares with all of
  // them needed.
  for (auto [n, k] : {std::pair{2, 2}, std::pair{255, 2}, std::pair{255, 255}}) {
    const auto shares = splitOrDie(oneByte, n, k);
    ASSERT_EQ(shares.size(), static_cast<std::size_t>(n));
    // Takes the k shares with the highest points, which for 255 and 2 are x = 254 and x = 255, the
    // end of the range.
    const std::vector<std::string> last(shares.end() - k, shares.end());
    auto secret = recoverShamir(last);
    ASSERT_TRUE(secret.has_value()) << n << "/" << k << ": " << secret.error().message;
    EXPECT_TRUE(std::ranges::equal(secret->view(), oneByte));
  }
  const Bytes longSecret(1000, 0x5A);
  auto secret = recoverShamir(splitOrDie(longSecret, 4, 4));
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(std::ranges::equal(secret->view(), longSecret));
}

class RecoverShamirShares : public testing::Test {
 protected:
  // Has to stand before s: members are initialized in order of declaration, and the split below
  // reads key.
  Bytes key = testKey();
  std::vector<std::string> s = splitOrDie(key, 5, 3);
};

TEST_F(RecoverShamirShares, AcceptsWhiteSpaceSignsAndIgnoresLaterDuplicatesAndExtras) {
  // Numbers may carry a plus sign or a leading zero, and 032 means 32 in decimal. A damaged copy
  // of an x already seen and a damaged fourth share do no harm because neither takes part in the
  // calculation.
  const std::vector<std::vector<std::string>> accepted = {
      {"  " + s[0] + " ", "\t" + s[1] + "\r\n", s[2]},
      {"\u00A0" + s[0] + "\u3000", s[1], s[2]},
      {withField(s[0], 1, "+1"), withField(s[1], 2, "+3"), withField(s[2], 3, "032")},
      // Only the first string with a given x is used.
      {s[0], withDamagedByte(s[0], 3), s[1], s[2]},
      // Only the first threshold distinct shares are used.
      {s[3], s[1], s[4], withDamagedByte(s[0], 0)},
  };
  for (const auto& shares : accepted) {
    auto secret = recoverShamir(shares);
    ASSERT_TRUE(secret.has_value()) << shares[0] << ": " << secret.error().message;
    EXPECT_TRUE(std::ranges::equal(secret->view(), key)) << shares[0];
  }
}

TEST_F(RecoverShamirShares, AThresholdOfOneMakesTheFirstShareThePayload) {
  // Builds by hand what a split shares out: the secret followed by the first 8 bytes of its
  // SHA-256.
  Bytes payload = key;
  const auto digest = sha256(key);
  payload.insert(payload.end(), digest.begin(), digest.begin() + 8);
  const std::string single = "QRMSH1:9:1:32:" + base64Encode(payload);
  // With threshold 1 the polynomial is a constant, so the share at x = 9 is the payload itself.
  // The second share is there only to reach the minimum of two, and its threshold is changed to 1
  // so that the headers agree.
  auto secret = recoverShamir(std::vector{single, withField(s[0], 2, "1")});
  ASSERT_TRUE(secret.has_value()) << secret.error().message;
  EXPECT_TRUE(std::ranges::equal(secret->view(), key));
}

TEST_F(RecoverShamirShares, ReportsTheFirstFailingCheck) {
  const std::string b64 = s[0].substr(s[0].rfind(':') + 1);
  std::string unpadded = b64;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Makes sure there was padding to remove, as the row on missing padding would otherwise test a
  // valid share. 40 bytes leave one over after 13 groups, so the text ends in two equals signs.
  ASSERT_NE(unpadded, b64);
  // The same key split again uses other random coefficients, so its shares have matching headers
  // but lie on other polynomials.
  const auto other = splitOrDie(key, 5, 3);
  const std::string corrupt = "corrupt share header";
  const std::string bad = "invalid share threshold or length";

  struct Case {
    const char* name;
    std::vector<std::string> shares;
    std::string message;
  };
  // The negative lengths show the order of checks. The data must be 8 bytes longer than the stated
  // length, so -1 with 7 bytes and -8 with none pass that test and fail on the range, while -9
  // already fails on the data size. The largest 64-bit length must give the same size error,
  // although adding 8 to it would overflow. Two points of a 3 of 5 split fit a line instead of the
  // parabola, so the check bytes catch a lowered threshold.
  const Case cases[] = {
      {"no shares", {}, "need at least 2 shares"},
      {"one share", {s[0]}, "need at least 2 shares"},
      {"lower-case prefix",
       {s[0], "qrmsh1" + s[1].substr(6), s[2]},
       "invalid share format: qrmsh1" + s[1].substr(6)},
      {"sixth field", {s[0] + ":extra", s[1]}, "invalid share format: " + s[0] + ":extra"},
      {"four fields", {" QRMSH1:1:3:32 \n", s[1]}, "invalid share format:  QRMSH1:1:3:32 \n"},
      {"inner space", {"QRMSH1: 1:3:32:" + b64, s[1]}, corrupt},
      {"x of 0", {withField(s[0], 1, "0"), s[1]}, corrupt},
      {"x of 256", {withField(s[0], 1, "256"), s[1]}, corrupt},
      {"x of -1", {withField(s[0], 1, "-1"), s[1]}, corrupt},
      {"empty x", {withField(s[0], 1, ""), s[1]}, corrupt},
      {"bare sign", {withField(s[0], 2, "+"), s[1]}, corrupt},
      {"hex threshold", {withField(s[0], 2, "0x3"), s[1]}, corrupt},
      {"underscore in length", {withField(s[0], 3, "3_2"), s[1]}, corrupt},
      {"length beyond 64 bits", {withField(s[0], 3, "9223372036854775808"), s[1]}, corrupt},
      {"base64 without padding", {withField(s[0], 4, unpadded), s[1]}, corrupt},
      {"base64 with a bad character", {withField(s[0], 4, "!" + b64.substr(1)), s[1]}, corrupt},
      {"later corrupt share", {s[0], s[1], withField(s[2], 1, "256")}, corrupt},
      {"negative threshold", {withField(s[0], 2, "-3"), s[1]}, bad},
      {"length of -1", {withField(withField(s[0], 3, "-1"), 4, "AAAAAAAAAA=="), s[1]}, bad},
      {"length of -8 and no data", {withField(withField(s[0], 3, "-8"), 4, ""), s[1]}, bad},
      {"length of -9", {withField(s[0], 3, "-9"), s[1]}, "unexpected share payload length"},
      {"mismatched threshold", {s[0], withField(s[1], 2, "2")}, "mismatched share threshold or length"},
      {"mismatched length", {s[0], withField(s[1], 3, "31")}, "mismatched share threshold or length"},
      {"data longer than length", {withField(s[0], 3, "31"), s[1]}, "unexpected share payload length"},
      {"huge length", {withField(s[0], 3, "9223372036854775807"), s[1]}, "unexpected share payload length"},
      {"two distinct of three", {s[0], s[1]}, "insufficient unique shares: have 2, need 3"},
      {"one share thrice", {s[2], s[2], s[2]}, "insufficient unique shares: have 1, need 3"},
      {"damaged byte", {s[0], withDamagedByte(s[1], 17), s[2]}, insufficientOrCorrupt},
      {"damaged tag byte", {s[0], s[1], withDamagedByte(s[2], 39)}, insufficientOrCorrupt},
      {"two splits mixed", {s[0], s[1], other[2]}, insufficientOrCorrupt},
      {"threshold of 0", {withField(s[0], 2, "0"), withField(s[1], 2, "0")}, insufficientOrCorrupt},
      {"threshold 2 given for a 3 of 5 split",
       {withField(s[0], 2, "2"), withField(s[1], 2, "2")},
       insufficientOrCorrupt},
  };
  for (const Case& c : cases) EXPECT_EQ(recoverError(c.shares), c.message) << c.name;
}

TEST(TrimShareText, TrimsAsciiAndUnicodeSpaceAtBothEndsOnly) {
  EXPECT_EQ(trimShareText(" \t\v\f\r\na b\n"), "a b");
  // Spaces outside ASCII take several bytes in UTF-8, so trimming has to remove whole characters,
  // not single bytes.
  EXPECT_EQ(trimShareText("\u2028\u00A0x\u0085\u205F"), "x");
  // 0xC2 is the first byte of both U+0085 and U+00A0 in UTF-8. Alone it is no space, so it stays,
  // and the trimming must not read past the end to find out.
  EXPECT_EQ(trimShareText("\xC2"), "\xC2");
  EXPECT_EQ(trimShareText("   "), "");
}

}  // namespace
}  // namespace qorm2
