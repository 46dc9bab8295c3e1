// ML-KEM-1024: NIST ACVP, CCTV and Wycheproof known answers, the FIPS 203 input checks, round trips,
// implicit rejection of tampered ciphertexts and the size errors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mlkem1024.h"
#include "crypto/mlkem_packing.h"
#include "support/vectors.h"

namespace qorm2::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The view borrows b. Calls such as fix<32>(c.hex("d")) work because the temporary lives until the
// end of the whole call expression, so the result must not be stored from a temporary.
template <std::size_t N>
std::span<const std::uint8_t, N> fix(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// Every call reads the file again and copies the matching cases. An unknown name yields an empty
// vector, so tests that need a section to be present assert its count.
std::vector<test::VectorCase> section(const std::string& file, const std::string& name) {
  std::vector<test::VectorCase> out;
  for (auto& c : test::loadVectors(file))
    if (c.section == name) out.push_back(c);
  return out;
}

// The sizes, 1568 and 3168 bytes, must match the fixed-extent spans built in keyGenFromSeed.
struct KeyPair {
  Bytes ek = Bytes(mlkem1024PublicKeyBytes);
  Bytes dk = Bytes(mlkem1024PrivateKeyBytes);
};

// The 64-byte seed is d followed by z, the two halves that AcvpKeyGen passes separately.
KeyPair keyGenFromSeed(const Bytes& seed) {
  KeyPair kp;
  mlkem1024KeyGen(fix<64>(seed), std::span<std::uint8_t, 1568>(kp.ek), std::span<std::uint8_t, 3168>(kp.dk));
  return kp;
}

// c and k start as zero bytes of full length, so their size says nothing about success; check
// status first.
struct Encapsulated {
  MlKemStatus status;
  Bytes c = Bytes(mlkem1024CiphertextBytes);
  Bytes k = Bytes(mlkem1024SharedSecretBytes);
};

// m replaces the random input of encapsulation, which makes the ciphertext and secret repeatable.
// ek is passed with whatever length it has, so size errors can be provoked through this helper.
Encapsulated encaps(const Bytes& ek, const Bytes& m) {
  Encapsulated e;
  e.status =
      mlkem1024Encaps(ek, fix<32>(m), std::span<std::uint8_t, 1568>(e.c), std::span<std::uint8_t, 32>(e.k));
  return e;
}

struct Decapsulated {
  MlKemStatus status;
  Bytes k = Bytes(mlkem1024SharedSecretBytes);
};

// dk and c keep their own lengths, leaving the size checks to the call under test.
Decapsulated decaps(const Bytes& dk, const Bytes& c) {
  Decapsulated d;
  d.status = mlkem1024Decaps(dk, c, std::span<std::uint8_t, 32>(d.k));
  return d;
}

// J(z || c) = SHAKE256(z || c, 32), the implicit-rejection key, computed independently of Decaps.
Bytes rejectionKey(const Bytes& dk, const Bytes& c) {
  Shake256 j;
  // A private key is laid out as 1536 bytes of dk_PKE, 1568 of ek, 32 of H(ek) and 32 of z, so z
  // is the last 32 bytes.
  j.absorb(std::span(dk).last(32));
  j.absorb(c);
  Bytes k(32);
  j.squeeze(k);
  return k;
}

// Sums wrap modulo 256: start 1 gives 1, 32, 63 and so on up to 249, then 280 - 256 = 24. As 31 is
// odd, no value repeats within 256 bytes.
Bytes patterned(std::size_t size, std::uint8_t start) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(start + 31 * i);
  return b;
}

TEST(MlKem, AcvpKeyGen) {
  const auto cases = section("vectors/mlkem1024.txt", "keyGen");
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE("tcId " + c.text("tcId"));
    Bytes ek(1568), dk(3168);
    mlkem1024KeyGenInternal(fix<32>(c.hex("d")), fix<32>(c.hex("z")), std::span<std::uint8_t, 1568>(ek),
                            std::span<std::uint8_t, 3168>(dk));
    EXPECT_EQ(ek, c.hex("ek"));
    EXPECT_EQ(dk, c.hex("dk"));
  }
}

TEST(MlKem, AcvpEncapsulation) {
  const auto cases = section("vectors/mlkem1024.txt", "encapsulation");
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE("tcId " + c.text("tcId"));
    const auto e = encaps(c.hex("ek"), c.hex("m"));
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.c, c.hex("c"));
    EXPECT_EQ(e.k, c.hex("k"));
  }
}

TEST(MlKem, AcvpDecapsulationIncludingImplicitRejection) {
  const auto cases = section("vectors/mlkem1024.txt", "decapsulation");
  ASSERT_EQ(cases.size(), 6u);
  int rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("tcId " + c.text("tcId") + ": " + c.text("reason"));
    const auto d = decaps(c.hex("dk"), c.hex("c"));
    ASSERT_TRUE(d.status);
    EXPECT_EQ(d.k, c.hex("k"));
    // Rejection is silent: decapsulation succeeds and returns a key derived from z. Comparing with
    // the flag checks both directions, so an accepted ciphertext must not yield the rejection key
    // either.
    const bool implicit = c.text("implicitRejection") == "true";
    EXPECT_EQ(d.k == rejectionKey(c.hex("dk"), c.hex("c")), implicit);
    rejected += implicit;
  }
  // Half of the six cases have to take the rejection path, which shows that the vectors cover both
  // outcomes.
  EXPECT_EQ(rejected, 3);
}

TEST(MlKem, AcvpKeyChecks) {
  for (const auto& c : section("vectors/mlkem1024.txt", "decapsulationKeyCheck")) {
    SCOPED_TRACE("dk tcId " + c.text("tcId") + ": " + c.text("reason"));
    auto key = std::make_unique<MlKem1024PrivateKey>();
    const auto status = mlkem1024ParsePrivateKey(*key, c.hex("dk"));
    if (c.text("testPassed") == "true") {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      // The exact error matters: these keys must fail on their content, not be reported as having
      // a wrong size.
      EXPECT_EQ(status.error(), MlKemError::invalidPrivateKey);
    }
  }
  for (const auto& c : section("vectors/mlkem1024.txt", "encapsulationKeyCheck")) {
    SCOPED_TRACE("ek tcId " + c.text("tcId") + ": " + c.text("reason"));
    auto key = std::make_unique<MlKem1024PublicKey>();
    const auto status = mlkem1024ParsePublicKey(*key, c.hex("ek"));
    if (c.text("testPassed") == "true") {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), MlKemError::invalidPublicKey);
    }
  }
}

// A rho whose first matrix entry needs a fourth SHAKE128 block, and a strcmp-style early-zero ciphertext.
TEST(MlKem, CctvUnluckySampleAndStrcmp) {
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "cctvUnluckySample")) {
    ASSERT_EQ(c.text("result"), "valid");
    // Three blocks are 504 bytes, or 336 candidates of 12 bits, and usually more than the 256
    // needed fall below q. Here too few do. Encapsulation and decapsulation both expand the matrix
    // from rho, so both are run on this key.
    const auto e = encaps(c.hex("ek"), c.hex("m"));
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.c, c.hex("c"));
    EXPECT_EQ(e.k, c.hex("K"));
    EXPECT_EQ(decaps(c.hex("dk"), c.hex("c")).k, c.hex("K"));
  }
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "cctvStrcmp")) {
    ASSERT_EQ(c.text("result"), "valid");
    // A comparison that stopped at a zero byte could take a different ciphertext for a match and
    // return the wrong key.
    const auto d = decaps(c.hex("dk"), c.hex("c"));
    ASSERT_TRUE(d.status);
    EXPECT_EQ(d.k, c.hex("K"));
    EXPECT_EQ(d.k == rejectionKey(c.hex("dk"), c.hex("c")), c.text("implicitRejection") == "true");
  }
}

TEST(MlKem, CctvModulusKeysAreRefused) {
  const auto cases = section("vectors/mlkem1024-extra.txt", "cctvModulus");
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + c.text("line"));
    ASSERT_EQ(c.text("result"), "invalid");
    // The case names the coefficient that is out of range: 12-bit little-endian
    // pairs, 384 bytes a polynomial.
    const Bytes ek = c.hex("ek");
    const std::size_t poly = std::stoul(c.text("badPolynomial")), index = std::stoul(c.text("badCoefficientIndex"));
    // Three bytes hold two coefficients. Polynomial 1, index 5 gives 384 + 3 * 2 = 390; as the
    // index is odd, its value uses the high nibble of byte 391 and all of byte 392.
    const std::size_t at = 384 * poly + 3 * (index / 2);
    ASSERT_LT(at + 2, ek.size());
    const unsigned coefficient =
        index % 2 == 0 ? ek[at] | (ek[at + 1] & 0x0Fu) << 8 : (ek[at + 1] >> 4) | unsigned{ek[at + 2]} << 4;
    // First confirms that the vector really holds the out-of-range value it names, so the refusal
    // below is tested for the intended reason.
    EXPECT_EQ(coefficient, std::stoul(c.text("badValue")));
    const auto e = encaps(ek, Bytes(32, 7));
    ASSERT_FALSE(e.status);
    EXPECT_EQ(e.status.error(), MlKemError::invalidPublicKey);
  }
}

// CCTV's accumulated test: d, z, m and a junk ciphertext from one SHAKE128 stream, every output
// hashed into another.
void runAccumulated(int iterations, const Bytes& expected) {
  // rng absorbs nothing and is read as one stream: 64 bytes of seed, 32 of m and 1568 of junk,
  // 1664 per iteration. Changing the order or size of these draws changes every later input.
  Shake128 rng, acc;
  KeyPair kp;
  Bytes seed(64), m(32), bad(1568);
  for (int i = 0; i < iterations; ++i) {
    rng.squeeze(seed);
    rng.squeeze(m);
    rng.squeeze(bad);
    kp = keyGenFromSeed(seed);
    const auto e = encaps(kp.ek, m);
    ASSERT_TRUE(e.status);
    const auto d = decaps(kp.dk, e.c);
    ASSERT_TRUE(d.status);
    ASSERT_EQ(d.k, e.k) << "iteration " << i;
    // Junk of the right length must still give a key, the implicit-rejection one, and that key
    // goes into the digest.
    const auto dBad = decaps(kp.dk, bad);
    // The expected digest fixes this order: ek, dk, ciphertext, shared secret, rejection key.
    for (const Bytes* b : std::initializer_list<const Bytes*>{&kp.ek, &kp.dk, &e.c, &e.k, &dBad.k})
      acc.absorb(*b);
  }
  Bytes digest(32);
  acc.squeeze(digest);
  EXPECT_EQ(digest, expected);
}

Bytes accumulatedDigest(const std::string& iterations) {
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "cctvAccumulated"))
    if (c.text("iterations") == iterations) return c.hex("digest");
  // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot appear in a
  // function that returns Bytes.
  ADD_FAILURE() << "no digest for " << iterations << " iterations";
  return {};
}

TEST(MlKem, CctvAccumulated100) { runAccumulated(100, accumulatedDigest("100")); }
TEST(MlKem, CctvAccumulated10000) {
#ifdef __SANITIZE_ADDRESS__
  // GTEST_SKIP returns from the test, so the long run below is not reached in such a build.
  GTEST_SKIP() << "minutes under AddressSanitizer; the 100-iteration run covers the same paths there";
#endif
  runAccumulated(10000, accumulatedDigest("10000"));
}

TEST(MlKem, WycheproofKeyGenAndEncaps) {
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "wycheproof.keyGenSeed")) {
    SCOPED_TRACE("keyGen tcId " + c.text("tcId"));
    ASSERT_EQ(c.text("result"), "valid");
    const KeyPair kp = keyGenFromSeed(c.hex("seed"));
    EXPECT_EQ(kp.ek, c.hex("ek"));
    EXPECT_EQ(kp.dk, c.hex("dk"));
  }
  // Maps the case numbers of the invalid vectors to the exact error each must give. The lookup
  // with at() throws on an unlisted number, so a new invalid vector fails until its error is
  // entered here.
  const std::map<std::string, MlKemError> refusals = {{"118", MlKemError::invalidPublicKey},
                                                      {"219", MlKemError::wrongSizePublicKey},
                                                      {"230", MlKemError::wrongSizePublicKey}};
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "wycheproof.encaps")) {
    SCOPED_TRACE("encaps tcId " + c.text("tcId"));
    const auto e = encaps(c.hex("ek"), c.hex("m"));
    if (c.text("result") == "valid") {
      ASSERT_TRUE(e.status);
      EXPECT_EQ(e.c, c.hex("c"));
      EXPECT_EQ(e.k, c.hex("K"));
    } else {
      ASSERT_FALSE(e.status);
      EXPECT_EQ(e.status.error(), refusals.at(c.text("tcId")));
    }
  }
}

TEST(MlKem, WycheproofDecaps) {
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "wycheproof.decapsFromSeed")) {
    SCOPED_TRACE("from seed tcId " + c.text("tcId"));
    const KeyPair kp = keyGenFromSeed(c.hex("seed"));
    EXPECT_EQ(kp.ek, c.hex("ek"));
    const auto d = decaps(kp.dk, c.hex("c"));
    if (c.text("result") == "valid") {
      ASSERT_TRUE(d.status);
      EXPECT_EQ(d.k, c.hex("K"));
      EXPECT_EQ(d.k == rejectionKey(kp.dk, c.hex("c")), c.text("implicitRejection") == "true");
    } else {
      ASSERT_FALSE(d.status);
      // The key was just generated and is therefore well formed, which leaves the ciphertext
      // length as the only thing to refuse.
      EXPECT_EQ(d.status.error(), MlKemError::wrongSizeCiphertext);
    }
  }
  const std::map<std::string, MlKemError> refusals = {
      {"2", MlKemError::wrongSizeCiphertext}, {"3", MlKemError::wrongSizeCiphertext},
      {"4", MlKemError::wrongSizePrivateKey}, {"5", MlKemError::wrongSizePrivateKey},
      {"6", MlKemError::invalidPrivateKey},   {"7", MlKemError::invalidPrivateKey}};
  for (const auto& c : section("vectors/mlkem1024-extra.txt", "wycheproof.decapsExpandedKey")) {
    SCOPED_TRACE("expanded key tcId " + c.text("tcId"));
    const auto d = decaps(c.hex("dk"), c.hex("c"));
    if (c.text("result") == "valid") {
      // The expanded key carries the encapsulation key after the 1536-byte dk_PKE.
      const Bytes dk = c.hex("dk"), ek = c.hex("ek");
      // Guards the iterator arithmetic below, which would run past the end of a shorter key.
      ASSERT_GE(dk.size(), 1536 + ek.size());
      EXPECT_EQ(Bytes(dk.begin() + 1536, dk.begin() + 1536 + static_cast<std::ptrdiff_t>(ek.size())), ek);
      ASSERT_TRUE(d.status);
      EXPECT_EQ(d.k, c.hex("K"));
      EXPECT_EQ(d.k == rejectionKey(c.hex("dk"), c.hex("c")), c.text("implicitRejection") == "true");
    } else {
      ASSERT_FALSE(d.status);
      EXPECT_EQ(d.status.error(), refusals.at(c.text("tcId")));
    }
  }
}

// Parsed keys and the byte-level calls agree; any flipped ciphertext bit gives J(z || c') instead.
TEST(MlKem, RoundTripAndTamperedCiphertext) {
  // Fixed seed and m make both routes deterministic, so the parsed-key and byte-level results can
  // be compared exactly.
  const KeyPair kp = keyGenFromSeed(patterned(64, 1));
  auto pub = std::make_unique<MlKem1024PublicKey>();
  auto priv = std::make_unique<MlKem1024PrivateKey>();
  ASSERT_TRUE(mlkem1024ParsePublicKey(*pub, kp.ek));
  ASSERT_TRUE(mlkem1024ParsePrivateKey(*priv, kp.dk));

  const Bytes m = patterned(32, 9);
  Bytes c(1568), k(32);
  mlkem1024Encaps(*pub, fix<32>(m), std::span<std::uint8_t, 1568>(c), std::span<std::uint8_t, 32>(k));
  const auto viaBytes = encaps(kp.ek, m);
  EXPECT_EQ(viaBytes.c, c);
  EXPECT_EQ(viaBytes.k, k);

  Bytes back(32);
  ASSERT_TRUE(mlkem1024Decaps(*priv, c, std::span<std::uint8_t, 32>(back)));
  EXPECT_EQ(back, k);

  // First byte, last bytes of c1 and of c2 (where a careless comparison stops), and the middle.
  for (const std::size_t bit : {0ul, 1407ul * 8 + 7, 1408ul * 8, 1000ul * 8 + 3, 1567ul * 8 + 7}) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    Bytes bad = c;
    // bit counts from the start of the ciphertext: 1000 * 8 + 3 selects byte 1000 and mask 0x08.
    // c1 fills bytes 0 to 1407 and c2 bytes 1408 to 1567, so the list hits both sides of that
    // border and the very last bit.
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto d = decaps(kp.dk, bad);
    // Tampering must not show in the status; only the key differs.
    ASSERT_TRUE(d.status);
    EXPECT_NE(d.k, k);
    EXPECT_EQ(d.k, rejectionKey(kp.dk, bad));
  }

  // A different encapsulation gives a different ciphertext and key.
  const auto other = encaps(kp.ek, patterned(32, 10));
  EXPECT_NE(other.c, c);
  EXPECT_NE(other.k, k);
}

TEST(MlKem, SizeAndCheckErrors) {
  const KeyPair kp = keyGenFromSeed(patterned(64, 3));
  const Bytes m(32, 5);
  // Each status is computed while the table is being built, so the loop below only compares
  // results.
  struct Case {
    const char* name;
    MlKemStatus status;
    const char* text;
  };
  Bytes shortEk(kp.ek.begin(), kp.ek.end() - 1), longEk = kp.ek;
  longEk.push_back(0);
  Bytes shortDk(kp.dk.begin(), kp.dk.end() - 1), longDk = kp.dk;
  longDk.push_back(0);
  Bytes badHash = kp.dk;
  // The stored H(ek) starts at 1536 + 1568 = 3104, so this changes its first byte while the
  // embedded key stays the same.
  badHash[3104] ^= 1;
  Bytes badEkInDk = kp.dk;
  // Byte 2000 lies in the embedded ek, which spans 1536 to 3103, so the stored hash no longer
  // matches it.
  badEkInDk[2000] ^= 1;
  Bytes bigCoefficient = kp.ek;
  bigCoefficient[0] = 0xFF;  // first coefficient becomes 0x?FF with the high nibble of byte 1
  // Only the low nibble belongs to this coefficient, giving 0xFFF = 4095, above the largest
  // allowed value of 3328. The high nibble is part of the next coefficient and is kept.
  bigCoefficient[1] |= 0x0F;
  // The private key cases use this well-formed ciphertext, so a refusal there comes from the key.
  // The last row breaks both inputs on purpose, to fix the order of the checks.
  const auto ok = encaps(kp.ek, m);
  const Case cases[] = {
      {"empty ek", encaps({}, m).status, "wrong size for public key"},
      {"ek one byte short", encaps(shortEk, m).status, "wrong size for public key"},
      {"ek one byte long", encaps(longEk, m).status, "wrong size for public key"},
      {"ek coefficient 4095", encaps(bigCoefficient, m).status, "invalid public key"},
      {"dk one byte short", decaps(shortDk, ok.c).status, "wrong size for private key"},
      {"dk one byte long", decaps(longDk, ok.c).status, "wrong size for private key"},
      {"dk stored hash changed", decaps(badHash, ok.c).status, "invalid private key"},
      {"dk embedded ek changed", decaps(badEkInDk, ok.c).status, "invalid private key"},
      {"ciphertext one byte short", decaps(kp.dk, Bytes(ok.c.begin(), ok.c.end() - 1)).status,
       "wrong size for ciphertext"},
      {"empty ciphertext", decaps(kp.dk, {}).status, "wrong size for ciphertext"},
      {"bad dk wins over bad ciphertext", decaps(shortDk, {}).status, "wrong size for private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(mlkemErrorText(c.status.error()), c.text);
  }
}

// Compress_d without a division must equal the exact rounding for every coefficient.
TEST(MlKem, CompressMatchesExactRounding) {
  // Widths 11 and 5 are those of ML-KEM-1024 ciphertexts, 1 is for the message, and 10 and 4
  // belong to the smaller parameter sets.
  for (const int d : {1, 4, 5, 10, 11}) {
    for (int x = 0; x < mlkem::q; ++x) {
      // Adding q / 2 = 1664 before dividing rounds to nearest, and q is odd, so there are no ties.
      // With d = 1, x = 832 gives 3328 / 3329 = 0 and x = 833 gives 3330 / 3329 = 1. The final
      // modulo wraps the top: x = 2497 gives 6658 / 3329 = 2, which becomes 0.
      const std::uint32_t exact =
          ((static_cast<std::uint32_t>(x) << d) + mlkem::q / 2) / mlkem::q % (1u << d);
      ASSERT_EQ(mlkem::compress(static_cast<std::int16_t>(x), d), exact) << "d=" << d << " x=" << x;
    }
  }
}

}  // namespace
}  // namespace qorm2::crypto
