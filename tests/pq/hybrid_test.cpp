/*
 * Exercises the hybrid X25519 and ML-KEM-1024 key agreement, from key generation through
 * encapsulation and decapsulation to the final key derivation. The fixture draws a fresh key pair
 * before each of its tests, which then run both directions against it. The combiner tests skip the
 * key exchange and feed fixed bytes straight to the derivation. An independent recomputation from
 * the plain hash and HKDF calls serves both groups, so the library is not only compared with
 * itself. In the two error tables, rows with two faults at once show which check runs first.
 */
#include "pq/hybrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/mlkem1024.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/x25519.h"

namespace qorm2 {
namespace {

// Compared as a suffix, so the tests leave open what text stands in front of it.
constexpr std::string_view lowOrderSuffix = "bad X25519 remote ECDH input: low order point";

// Counts up from start and wraps modulo 256: iota(1568, 7) reaches 255 at index 248 and goes on
// with 0 at index 249.
Bytes iota(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Gives secrets and plain buffers one common owned type, so that they can be compared by content
// with a single operator.
Bytes copyOf(ByteView v) { return Bytes(v.begin(), v.end()); }

// The size test must come first: the subtraction is unsigned, so a message shorter than the suffix
// would wrap to a huge position and make compare throw.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The combiner written out from its definition, step by step.
Bytes combinerByFormula(ByteView ssPQ, ByteView ssECDH, ByteView ephPub, ByteView recipXPub, ByteView ct) {
  // The order of the parts decides the key, and no separator or length goes between them. Four
  // 32-byte parts make 128 bytes of input.
  Bytes ikm;
  for (ByteView part : {ssPQ, ssECDH, ephPub, recipXPub}) ikm.insert(ikm.end(), part.begin(), part.end());
  // The ciphertext enters only here, as its 48-byte digest in the salt, and not in the input
  // keying material.
  const auto salt = sha384(ct);
  auto okm = hkdfSha384(ikm, salt, asBytes("QORM2-CNSA2-X25519-MLKEM1024"), 32);
  EXPECT_TRUE(okm.has_value());
  return copyOf(*okm);
}

class HybridTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use keys without
  // checking it again.
  void SetUp() override {
    auto k = cnsa2KeygenKEM();
    ASSERT_TRUE(k.has_value()) << k.error().message;
    keys = std::move(*k);
  }
  Cnsa2KemKeys keys;
};

TEST_F(HybridTest, KeygenGivesConsistentUnclampedKeys) {
  EXPECT_EQ(keys.XPub.size(), 32u);
  EXPECT_EQ(keys.XSec.size(), 32u);
  EXPECT_EQ(keys.MLPub.size(), 1568u);
  EXPECT_EQ(keys.MLSec.size(), 3168u);
  // Recomputing the public half ties it to the stored secret. This works with an unclamped secret
  // because X25519 clamps the scalar during the multiplication.
  EXPECT_EQ(copyOf(*x25519Base(keys.XSec)), keys.XPub);
  // The decapsulation key embeds the encapsulation key after its first 1536 bytes.
  EXPECT_TRUE(std::equal(keys.MLPub.begin(), keys.MLPub.end(), keys.MLSec.begin() + 1536));

  // Stored secrets are never clamped: among a few fresh keys, some has a bit set
  // that clamping would clear (low three bits or the top bit). Chance of a false
  // failure: 16^-8.
  bool sawUnclamped = false;
  // The loop stops at the first key that shows an unclamped bit, so usually one extra key
  // generation is enough.
  for (int i = 0; i < 8 && !sawUnclamped; ++i) {
    auto k = cnsa2KeygenKEM();
    ASSERT_TRUE(k.has_value());
    // The scalar is little-endian, so its low three bits are in byte 0 and its top bit is in byte
    // 31. A random key has all four clear with chance 1/8 * 1/2 = 1/16, which over eight keys
    // gives the bound above.
    sawUnclamped = (k->XSec[0] & 7) != 0 || (k->XSec[31] & 0x80) != 0;
    EXPECT_NE(k->XPub, keys.XPub);
  }
  EXPECT_TRUE(sawUnclamped);
}

TEST_F(HybridTest, EncapsDecapsRoundTripMatchesTheCombinerFormula) {
  auto enc = cnsa2EncapsHybrid(keys.XPub, keys.MLPub);
  ASSERT_TRUE(enc.has_value()) << enc.error().message;
  EXPECT_EQ(enc->EphPub.size(), 32u);
  EXPECT_EQ(enc->CtPQ.size(), 1568u);
  ASSERT_EQ(enc->MasterKey.size(), 32u);

  // No X25519 public key is passed in, yet the derived key depends on it. Decapsulation therefore
  // has to work it out from XSec, and equal keys on both sides show that it did.
  auto dec = cnsa2DecapsHybrid(keys.XSec, keys.MLSec, enc->EphPub, enc->CtPQ);
  ASSERT_TRUE(dec.has_value()) << dec.error().message;
  EXPECT_EQ(copyOf(*dec), copyOf(enc->MasterKey));

  // Recompute the key from the two shared secrets, obtained independently.
  std::array<std::uint8_t, 32> ssPQ{};
  ASSERT_TRUE(crypto::mlkem1024Decaps(keys.MLSec.view(), enc->CtPQ, ssPQ).has_value());
  // The recipient's secret with the ephemeral public key gives the same point as the sender's
  // ephemeral secret with XPub, so the ECDH part can be rebuilt without the sender's secret.
  auto ssECDH = x25519(keys.XSec, enc->EphPub);
  ASSERT_TRUE(ssECDH.has_value());
  EXPECT_EQ(combinerByFormula(ssPQ, *ssECDH, enc->EphPub, keys.XPub, enc->CtPQ), copyOf(enc->MasterKey));

  // A second encapsulation shares nothing with the first.
  auto enc2 = cnsa2EncapsHybrid(keys.XPub, keys.MLPub);
  ASSERT_TRUE(enc2.has_value());
  EXPECT_NE(enc2->EphPub, enc->EphPub);
  EXPECT_NE(enc2->CtPQ, enc->CtPQ);
  EXPECT_NE(copyOf(enc2->MasterKey), copyOf(enc->MasterKey));
}

TEST_F(HybridTest, TamperedCiphertextOrEphemeralKeyGivesAnotherKey) {
  auto enc = cnsa2EncapsHybrid(keys.XPub, keys.MLPub);
  ASSERT_TRUE(enc.has_value());
  const Bytes good = copyOf(enc->MasterKey);
  // First, inner and last byte of the 1568. Under ML-KEM a changed ciphertext yields a
  // pseudorandom secret instead of an error, and it also changes the salt, so the final key
  // differs in both inputs.
  for (std::size_t pos : {std::size_t{0}, std::size_t{777}, std::size_t{1567}}) {
    Bytes ct = enc->CtPQ;
    ct[pos] ^= 0x01;
    auto dec = cnsa2DecapsHybrid(keys.XSec, keys.MLSec, enc->EphPub, ct);
    ASSERT_TRUE(dec.has_value()) << "implicit rejection never fails";
    EXPECT_NE(copyOf(*dec), good);
  }
  Bytes eph = enc->EphPub;
  // The changed bytes name another point, which almost surely gives another shared secret. As the
  // key is random, the new point may also be of low order, so the branch below accepts that error
  // too.
  eph[5] ^= 0x10;
  auto dec = cnsa2DecapsHybrid(keys.XSec, keys.MLSec, eph, enc->CtPQ);
  if (dec.has_value()) {
    EXPECT_NE(copyOf(*dec), good);
  } else {
    EXPECT_TRUE(endsWith(dec.error().message, lowOrderSuffix));
  }
}

TEST_F(HybridTest, EncapsErrorsInCheckOrder) {
  Bytes badModulus = keys.MLPub;
  badModulus[0] = 0xff;  // first 12-bit coefficient becomes 0x?ff with the low nibble of byte 1
  // ML-KEM packs two 12-bit coefficients into three bytes. The first now reads 0xff + 15 * 256 =
  // 4095, above q = 3329, while the high nibble, which belongs to the second coefficient, stays as
  // it was.
  badModulus[1] |= 0x0f;
  const Bytes zeros(32, 0);
  struct Case {
    const char* name;
    Bytes x;
    Bytes ml;
    std::string error;  // exact, or the low-order suffix when lowOrder is set
    bool lowOrder = false;
  };
  // Two rows carry two faults. The empty pair must report X25519, and the zero point with the bad
  // modulus must report ML-KEM. Together they fix the order: X25519 length, ML-KEM key, then the
  // ECDH result.
  const Case cases[] = {
      {"x25519 31 bytes", iota(31), keys.MLPub, "invalid X25519 public key length"},
      {"x25519 33 bytes", iota(33), keys.MLPub, "invalid X25519 public key length"},
      {"x25519 empty, ml-kem empty", {}, {}, "invalid X25519 public key length"},
      {"ml-kem 1567 bytes", keys.XPub, Bytes(keys.MLPub.begin(), keys.MLPub.end() - 1),
       "invalid ML-KEM-1024 public key: wrong size for public key"},
      {"ml-kem coefficient >= q", keys.XPub, badModulus,
       "invalid ML-KEM-1024 public key: invalid public key"},
      {"ml-kem checked before the low-order point", zeros, badModulus,
       "invalid ML-KEM-1024 public key: invalid public key"},
      {"low-order x25519 point", zeros, keys.MLPub, "", true},
  };
  for (const Case& c : cases) {
    auto enc = cnsa2EncapsHybrid(c.x, c.ml);
    // Has to be fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(enc.has_value()) << c.name;
    if (c.lowOrder) {
      EXPECT_TRUE(endsWith(enc.error().message, lowOrderSuffix)) << c.name << ": " << enc.error().message;
    } else {
      EXPECT_EQ(enc.error().message, c.error) << c.name;
    }
  }
}

TEST_F(HybridTest, DecapsErrorsInCheckOrder) {
  auto enc = cnsa2EncapsHybrid(keys.XPub, keys.MLPub);
  ASSERT_TRUE(enc.has_value());
  const Bytes xSec = copyOf(keys.XSec);
  const Bytes mlSec = copyOf(keys.MLSec);
  Bytes badHash = mlSec;
  // The decapsulation key holds 1536 secret bytes, the 1568-byte encapsulation key, its 32-byte
  // hash and a 32-byte rejection seed. Offset 3111 falls in the hash at 3104..3135, so the size
  // stays right and only the hash comparison can fail.
  badHash[1536 + 1568 + 7] ^= 0x01;  // inside the stored H(ek)
  const Bytes shortDk(mlSec.begin(), mlSec.end() - 1);
  const Bytes shortCt(enc->CtPQ.begin(), enc->CtPQ.end() - 1);
  const Bytes zeros(32, 0);
  struct Case {
    const char* name;
    Bytes x, ml, eph, ct;
    std::string error;
    bool lowOrder = false;
  };
  // The rows with two faults fix the order of checks: both X25519 lengths, then size and hash of
  // the decapsulation key, then the ECDH result, and the ciphertext size last.
  const Case cases[] = {
      {"eph 31 bytes", xSec, mlSec, iota(31), enc->CtPQ, "invalid X25519 key length"},
      {"secret 33 bytes", iota(33), mlSec, enc->EphPub, enc->CtPQ, "invalid X25519 key length"},
      {"x25519 lengths win over the ml-kem key", iota(31), shortDk, enc->EphPub, enc->CtPQ,
       "invalid X25519 key length"},
      {"dk 3167 bytes", xSec, shortDk, enc->EphPub, enc->CtPQ,
       "invalid ML-KEM-1024 private key: wrong size for private key"},
      {"dk with a changed hash", xSec, badHash, enc->EphPub, enc->CtPQ,
       "invalid ML-KEM-1024 private key: invalid private key"},
      {"dk checked before the low-order point", xSec, badHash, zeros, enc->CtPQ,
       "invalid ML-KEM-1024 private key: invalid private key"},
      {"low-order ephemeral point", xSec, mlSec, zeros, enc->CtPQ, "", true},
      {"low-order point before the ciphertext size", xSec, mlSec, zeros, shortCt, "", true},
      {"ciphertext 1567 bytes", xSec, mlSec, enc->EphPub, shortCt, "wrong size for ciphertext"},
      {"ciphertext 1569 bytes", xSec, mlSec, enc->EphPub, iota(1569), "wrong size for ciphertext"},
  };
  for (const Case& c : cases) {
    auto dec = cnsa2DecapsHybrid(c.x, c.ml, c.eph, c.ct);
    ASSERT_FALSE(dec.has_value()) << c.name;
    if (c.lowOrder) {
      EXPECT_TRUE(endsWith(dec.error().message, lowOrderSuffix)) << c.name << ": " << dec.error().message;
    } else {
      EXPECT_EQ(dec.error().message, c.error) << c.name;
    }
  }
}

TEST(HybridCombiner, KnownAnswerFromAnIndependentComputation) {
  // Computed with Python's hashlib/hmac: HKDF-SHA384(salt = SHA-384(ct), ikm = bytes 0..127,
  // info = "QORM2-CNSA2-X25519-MLKEM1024", L = 32), ct[i] = i mod 251 for 1568 bytes.
  Bytes ct(1568);
  for (std::size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<std::uint8_t>(i % 251);
  // The four parts are the runs 0..31, 32..63, 64..95 and 96..127, so joined in argument order
  // they give the bytes 0..127 named above.
  auto key = deriveCnsa2HybridKey(iota(32, 0), iota(32, 32), iota(32, 64), iota(32, 96), ct);
  ASSERT_TRUE(key.has_value());
  const Bytes expected = {0xf5, 0xe7, 0xe3, 0x4d, 0x3a, 0xad, 0x54, 0x0d, 0x34, 0xa9, 0xc4,
                          0xb7, 0xdb, 0x8b, 0x06, 0x76, 0x6d, 0xac, 0xae, 0xe0, 0x51, 0x89,
                          0x2f, 0xb7, 0xe0, 0x48, 0x4c, 0x12, 0x1f, 0xaf, 0x3a, 0x1f};
  EXPECT_EQ(copyOf(*key), expected);
}

TEST(HybridCombiner, EveryInputAndItsPlaceMatters) {
  // Each part starts at a different value. With equal parts the swaps below would leave the input
  // unchanged and prove nothing.
  const Bytes a = iota(32, 1), b = iota(32, 50), e = iota(32, 100), r = iota(32, 150), ct = iota(1568, 7);
  auto base = deriveCnsa2HybridKey(a, b, e, r, ct);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(copyOf(*base), combinerByFormula(a, b, e, r, ct));
  EXPECT_EQ(copyOf(*deriveCnsa2HybridKey(a, b, e, r, ct)), copyOf(*base)) << "deterministic";
  EXPECT_NE(copyOf(*deriveCnsa2HybridKey(b, a, e, r, ct)), copyOf(*base)) << "ssPQ and ssECDH swapped";
  EXPECT_NE(copyOf(*deriveCnsa2HybridKey(a, b, r, e, ct)), copyOf(*base)) << "public keys swapped";
  Bytes ct2 = ct;
  ct2[1000] ^= 1;
  EXPECT_NE(copyOf(*deriveCnsa2HybridKey(a, b, e, r, ct2)), copyOf(*base)) << "ciphertext bound via the salt";
  // No length fields: parts of other lengths are simply concatenated.
  EXPECT_EQ(copyOf(*deriveCnsa2HybridKey(iota(10), {}, iota(5, 10), {}, ct)),
            combinerByFormula(iota(15), {}, {}, {}, ct));
}

}  // namespace
}  // namespace qorm2
