// ML-DSA-87: NIST ACVP, Wycheproof and CCTV known answers, round trips, tampering, and length errors.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mldsa87.h"
#include "crypto/mldsa_poly.h"
#include "support/vectors.h"

namespace qorm2::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qorm2::test::loadVectors;
using qorm2::test::VectorCase;

// Passed as rnd to make signing repeatable; SigGen expects mldsa87Sign to give the same signature
// when the context is empty.
constexpr std::array<std::uint8_t, 32> zeroRnd{};

// Each byte becomes two lower-case digits, high nibble first, so 0x0a gives "0a". The results are
// compared as strings, so the vector text has to use the same form.
std::string hexOf(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// The span borrows the characters of s, so s must outlive it and stay unmodified.
std::span<const std::uint8_t> asBytesView(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies matching cases in their original order. An unknown name gives an empty result instead of
// an error, which is why tests check the count before they loop or index.
std::vector<VectorCase> section(const std::vector<VectorCase>& all, const std::string& name) {
  std::vector<VectorCase> out;
  for (const auto& c : all) {
    if (c.section == name) out.push_back(c);
  }
  return out;
}

// Both buffers have their full size from construction, because keyGen views them as fixed-extent
// spans.
struct KeyPair {
  Bytes pk = Bytes(mldsa87PublicKeyBytes);
  Bytes sk = Bytes(mldsa87SecretKeyBytes);
};

// seed must hold at least 32 bytes; first<32>() takes the leading 32 and leaves out the rest.
KeyPair keyGen(std::span<const std::uint8_t> seed) {
  KeyPair kp;
  mldsa87KeyGen(std::span<std::uint8_t, mldsa87PublicKeyBytes>(kp.pk),
                std::span<std::uint8_t, mldsa87SecretKeyBytes>(kp.sk), seed.first<32>());
  return kp;
}

// The parts are hashed as one concatenated stream with no lengths or separators, so the order of
// the parts matters but the places where they are split do not.
Bytes shake128Digest(const std::vector<Bytes>& parts) {
  Shake128 xof;
  for (const auto& p : parts) xof.absorb(p);
  Bytes out(32);
  xof.squeeze(out);
  return out;
}

// ---- Arithmetic -------------------------------------------------------------------------

// NTT-domain products must equal schoolbook multiplication in Z_q[X]/(X^256 + 1).
TEST(MlDsaArithmetic, NttProductMatchesSchoolbook) {
  using namespace mldsa;
  // A fixed seed repeats the same inputs on every run with one standard library. The mapping done
  // by uniform_int_distribution is not standardised, so another library may draw other values.
  std::mt19937 rng(7);
  // Both bounds are inclusive, so inputs cover the open range (-q, q), negative coefficients
  // included.
  std::uniform_int_distribution<std::int32_t> coeff(-q + 1, q - 1);
  for (int round = 0; round < 4; ++round) {
    Poly a, b;
    for (int i = 0; i < n; ++i) {
      a.c[i] = coeff(rng);
      b.c[i] = coeff(rng);
    }
    std::array<std::int64_t, n> expect{};
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // The factors are widened first because their product can approach q squared, about 7e13.
        // Reducing each product keeps the 256 terms added to any coefficient well inside int64.
        const std::int64_t p = static_cast<std::int64_t>(a.c[i]) * b.c[j] % q;
        // X^256 equals -1 in this ring, so a term that passes the top wraps round with its sign
        // flipped. For i = 200 and j = 100, X^300 becomes -X^44 and the product is subtracted from
        // expect[44].
        if (i + j < n)
          expect[i + j] += p;
        else
          expect[i + j - n] -= p;
      }
    }
    ntt(a);
    ntt(b);
    Poly prod;
    // The result is compared with the plain product without any correction, so the Montgomery
    // factor from this step must be cancelled by invNttToMont. Using either one with a different
    // partner would leave a stray factor.
    pointwiseMontgomery(prod, a, b);
    invNttToMont(prod);
    for (int i = 0; i < n; ++i) {
      ASSERT_LT(std::abs(prod.c[i]), q);
      // The C++ remainder takes the sign of the dividend, so q is added and reduced again to land
      // in [0, q). Only congruence is required: prod may be negative, and expect is never fully
      // reduced.
      ASSERT_EQ(((prod.c[i] - expect[i]) % q + q) % q, 0) << "coefficient " << i;
    }
  }
}

// Signing multiplies by the sparse challenge directly; it must agree with the NTT product.
TEST(MlDsaArithmetic, ChallengeMultiplyMatchesNtt) {
  using namespace mldsa;
  std::mt19937 rng(11);
  // The range is -4095 to 4096, that of the t0 coefficients in FIPS 204, the widest of the secret
  // polynomials that signing multiplies by the challenge.
  std::uniform_int_distribution<std::int32_t> small(-(1 << 12) + 1, 1 << 12);
  for (int round = 0; round < 4; ++round) {
    Poly c{}, s;
    // Include positions 0 and 255, where the wrap-around is at its extremes.
    std::vector<int> positions{0, 255};
    while (positions.size() < static_cast<std::size_t>(tau)) {
      const int p = static_cast<int>(rng() % n);
      // While positions are being drawn, c serves as a table of those already taken. Repeats are
      // skipped, as are 0 and 255, which are in the list from the start, so the loop ends with
      // exactly tau distinct positions.
      if (c.c[p] == 0 && p != 0 && p != 255) positions.push_back(p);
      c.c[p] = 1;
    }
    // The marks must be cleared before the real signs go in; the polynomial then has tau
    // coefficients of 1 or -1 and zeros elsewhere, the shape of a real challenge.
    c.c.fill(0);
    for (int p : positions) c.c[p] = (rng() & 1) ? 1 : -1;
    for (auto& x : s.c) x = small(rng);

    Poly sparse;
    challengeMultiply(sparse, challengeFromPoly(c), s);
    // The transforms work in place, so they run on copies.
    Poly cHat = c, sHat = s, dense;
    ntt(cHat);
    ntt(sHat);
    pointwiseMontgomery(dense, cHat, sHat);
    invNttToMont(dense);
    // The two methods may return different representatives of the same residue, so the difference
    // is only required to be a multiple of q.
    for (int i = 0; i < n; ++i) ASSERT_EQ(reduce32(dense.c[i] - sparse.c[i]) % q, 0) << "coefficient " << i;
  }
}

// CCTV's exhaustive rounding test: 12 values per r in [0, q), for gamma2 = (q-1)/88 and (q-1)/32.
template <std::int32_t g2>
void appendRounding(std::array<std::int32_t, 12>& v, std::size_t at, std::int32_t r) {
  using namespace mldsa;
  // The four values are high bits, high bits corrected by a hint of 1, low bits and their
  // magnitude; their order is part of the hashed text. By the FIPS 204 rules, with g2 = 261888 and
  // r = 300000, the centred remainder is 300000 - 523776 = -223776. That gives high bits 1, and
  // since the remainder is negative the hint steps down to 0.
  v[at] = highBits<g2>(r);
  v[at + 1] = useHint<g2>(1, r);
  v[at + 2] = lowBits<g2>(r);
  v[at + 3] = std::abs(v[at + 2]);
}

// Slots 0 and 1 hold the centred value and its magnitude, 2 and 3 the power-of-two split, 4 to 7
// and 8 to 11 the rounding results for the two gamma2 values. The test prints them in this order,
// so moving a slot changes the digest.
std::array<std::int32_t, 12> fieldValues(std::int32_t r) {
  using namespace mldsa;
  std::array<std::int32_t, 12> v;
  // Values above (q - 1) / 2 move to the negative side; r = q - 1 becomes -1.
  v[0] = r > (q - 1) / 2 ? r - q : r;
  v[1] = std::abs(v[0]);
  power2Round(r, v[2], v[3]);
  // The low part can be negative, while the expected text has it in [0, q). For r = 8191 the split
  // is 1 and -1, and the -1 is written as q - 1 = 8380416.
  v[3] = caddq(v[3]);
  appendRounding<(q - 1) / 88>(v, 4, r);
  appendRounding<(q - 1) / 32>(v, 8, r);
  return v;
}

TEST(MlDsaArithmetic, CctvFieldOperationsExhaustive) {
  const auto cases = section(loadVectors("vectors/mldsa87-extra.txt"), "cctvFieldOperations");
  ASSERT_EQ(cases.size(), 1u);
  const auto& tc = cases[0];

  // One worked example is compared as text first, since a mismatch there shows which value is
  // wrong, while the digest can only tell that something differs.
  std::string example;
  for (auto x : fieldValues(std::stoi(tc.text("r")))) {
    if (!example.empty()) example += ' ';
    example += std::to_string(x);
  }
  EXPECT_EQ(example, tc.text("values"));

  // About 100 MB of text: written into a fixed buffer and absorbed in large pieces.
  Shake128 xof;
  std::vector<char> buf(1 << 16);
  // The reserve of 144 bytes has room for a full set of 12 values. The longest, such as -8380416,
  // takes 8 characters and a newline, so a set needs at most 108 bytes.
  char* const limit = buf.data() + buf.size() - 12 * 12;
  char* at = buf.data();
  const auto flush = [&] {
    xof.absorb(
        {reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(at - buf.data())});
    at = buf.data();
  };
  for (std::int32_t r = 0; r < mldsa::q; ++r) {
    for (auto x : fieldValues(r)) {
      // to_chars writes no terminator and returns the end of the digits, where the newline goes.
      // Even the twelfth value starts at most 99 bytes past limit, so the 12-byte window stays
      // inside the buffer.
      at = std::to_chars(at, at + 12, x).ptr;
      *at++ = '\n';
    }
    // Checking once per r is enough because of the reserve. Where the text is cut does not affect
    // the digest, as the sponge sees one continuous stream.
    if (at > limit) flush();
  }
  // Absorbs the lines left since the last flush; without it the digest would miss the tail.
  flush();
  Bytes digest(32);
  xof.squeeze(digest);
  EXPECT_EQ(hexOf(digest), tc.text("digest"));
}

// ---- ACVP ------------------------------------------------------------------------------

class MlDsaAcvp : public ::testing::Test {
 protected:
  // The file is parsed once for the suite, and the tests share the heap vector through all_.
  // cases() hands out copies, so a test cannot change what the next one reads.
  static void SetUpTestSuite() { all_ = new std::vector<VectorCase>(loadVectors("vectors/mldsa87.txt")); }
  static void TearDownTestSuite() { delete all_; }
  static std::vector<VectorCase> cases(const std::string& name) { return section(*all_, name); }
  static inline std::vector<VectorCase>* all_ = nullptr;
};

TEST_F(MlDsaAcvp, KeyGen) {
  const auto tcs = cases("keyGen");
  ASSERT_EQ(tcs.size(), 5u);
  for (const auto& tc : tcs) {
    SCOPED_TRACE("tcId " + tc.text("tcId"));
    // keyGen receives a view of the temporary returned by hex, which lives until this statement
    // ends.
    const KeyPair kp = keyGen(tc.hex("seed"));
    EXPECT_EQ(hexOf(kp.pk), tc.text("pk"));
    EXPECT_EQ(hexOf(kp.sk), tc.text("sk"));
  }
}

// External, pure, deterministic signing, with empty and non-empty contexts; the signatures also
// verify under the public key recomputed from sk.
TEST_F(MlDsaAcvp, SigGen) {
  const auto tcs = cases("sigGen");
  ASSERT_EQ(tcs.size(), 4u);
  int emptyContext = 0;
  for (const auto& tc : tcs) {
    SCOPED_TRACE("tcId " + tc.text("tcId"));
    const Bytes sk = tc.hex("sk"), msg = tc.hex("message"), ctx = tc.hex("context");
    auto sig = mldsa87SignWithContext(sk, msg, ctx, zeroRnd);
    ASSERT_TRUE(sig.has_value()) << mldsaErrorText(sig.error());
    EXPECT_EQ(hexOf(*sig), tc.text("signature"));
    if (ctx.empty()) {
      ++emptyContext;
      // The plain call must equal signing with an empty context and zero rnd, byte for byte.
      auto plain = mldsa87Sign(sk, msg);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*plain, *sig);
      EXPECT_EQ(mldsa87Verify(tc.hex("pk"), msg, *sig), true);
    }
    // Comparing the result with true also fails when it holds an error, so no separate has_value
    // check is needed.
    EXPECT_EQ(mldsa87VerifyWithContext(tc.hex("pk"), msg, ctx, *sig), true);
  }
  // Confirms that the vectors reached both the empty and the non-empty context paths.
  EXPECT_EQ(emptyContext, 2);
}

TEST_F(MlDsaAcvp, SigGenInternal) {
  const auto tcs = cases("sigGenInternal");
  ASSERT_EQ(tcs.size(), 2u);
  for (const auto& tc : tcs) {
    SCOPED_TRACE("tcId " + tc.text("tcId"));
    const Bytes mPrime = tc.hex("messagePrime");
    // The internal calls take M' as it stands, with no context argument, so the vector supplies
    // the already formatted message.
    auto sig = mldsa87SignInternal(tc.hex("sk"), mPrime, zeroRnd);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hexOf(*sig), tc.text("signature"));
    EXPECT_EQ(mldsa87VerifyInternal(tc.hex("pk"), mPrime, *sig), true);
  }
}

TEST_F(MlDsaAcvp, SigVer) {
  const auto tcs = cases("sigVer");
  ASSERT_EQ(tcs.size(), 7u);
  for (const auto& tc : tcs) {
    SCOPED_TRACE("tcId " + tc.text("tcId") + ": " + tc.text("reason"));
    auto ok =
        mldsa87VerifyWithContext(tc.hex("pk"), tc.hex("message"), tc.hex("context"), tc.hex("signature"));
    // A bad signature is an ordinary false, not an error; this line keeps the two apart before the
    // value is read.
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, tc.text("testPassed") == "true");
  }
}

// ---- Wycheproof ------------------------------------------------------------------------

// Malformed hints, z on the bound, wrong lengths, a strcmp trap and a missing-reduction forgery:
// every "invalid" case is false, or an error when the public key has the wrong length.
TEST(MlDsaWycheproof, Verify) {
  const auto tcs = section(loadVectors("vectors/mldsa87-extra.txt"), "verify");
  ASSERT_EQ(tcs.size(), 16u);
  for (const auto& tc : tcs) {
    SCOPED_TRACE("tcId " + tc.text("tcId") + ": " + tc.text("comment") + " [" + tc.text("flags") + "]");
    const Bytes pk = tc.hex("publicKey");
    auto ok = mldsa87Verify(pk, tc.hex("msg"), tc.hex("sig"));
    if (tc.text("result") == "valid") {
      EXPECT_EQ(ok, true);
    } else if (pk.size() != mldsa87PublicKeyBytes) {
      // A public key of the wrong length is reported as an error. A signature of the wrong length
      // falls into the branch below and must give plain false.
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(mldsaErrorText(ok.error()), "wrong size for public key");
    } else {
      EXPECT_EQ(ok, false);
    }
  }
}

// Key generation from the seed and deterministic signing, including a 31-round rejection loop,
// the HighBits edge case and a long matrix expansion.
TEST(MlDsaWycheproof, Sign) {
  const auto tcs = section(loadVectors("vectors/mldsa87-extra.txt"), "sign");
  ASSERT_EQ(tcs.size(), 4u);
  for (const auto& tc : tcs) {
    SCOPED_TRACE("tcId " + tc.text("tcId") + ": " + tc.text("comment") + " [" + tc.text("flags") + "]");
    const Bytes sk = tc.hex("privateKey"), msg = tc.hex("msg");
    auto sig = mldsa87Sign(sk, msg);
    ASSERT_TRUE(sig.has_value());
    if (tc.text("result") != "valid") {
      // tcId 47: s1 holds a coefficient outside [-eta, eta]. Secret keys are decoded by length
      // only, so this key is used as it is and still gives a well-formed signature.
      EXPECT_EQ(sig->size(), mldsa87SignatureBytes);
      continue;
    }
    // Signing above used the key from the vector, so a fault in key generation shows up here
    // without disturbing the signature comparison.
    const KeyPair kp = keyGen(tc.hex("privateSeed"));
    EXPECT_EQ(hexOf(kp.pk), tc.text("publicKey"));
    // mu = SHAKE256(tr || M', 64) with tr = SHAKE256(pk, 64) and M' = 0 || 0 || M (empty context).
    Bytes tr(64), mu(64);
    Shake256 trHash;
    trHash.absorb(kp.pk);
    trHash.squeeze(tr);
    Shake256 muHash;
    muHash.absorb(tr);
    muHash.absorb(Bytes{0, 0});
    muHash.absorb(msg);
    muHash.squeeze(mu);
    // Checking mu separately helps tell a hashing or public key mismatch from one inside the
    // signing loop.
    EXPECT_EQ(hexOf(mu), tc.text("mu"));
    EXPECT_EQ(kp.sk, sk);
    EXPECT_EQ(hexOf(*sig), tc.text("sig"));
    EXPECT_EQ(mldsa87Verify(kp.pk, msg, *sig), true);
  }
}

// ---- CCTV ------------------------------------------------------------------------------

// Keygen, sign (empty message) and verify over seeds read from SHAKE128(""), all folded into one
// digest. 100 iterations always; 10000 when QORM2_SLOW_TESTS is set.
TEST(MlDsaCctv, Accumulated) {
  // Only the presence of the variable counts, so even an empty value turns the long run on.
  const bool slow = std::getenv("QORM2_SLOW_TESTS") != nullptr;
  for (const auto& tc : section(loadVectors("vectors/mldsa87-extra.txt"), "cctvAccumulated")) {
    const int iterations = std::stoi(tc.text("iterations"));
    if (iterations > 100 && !slow) continue;
    SCOPED_TRACE(tc.text("iterations") + " iterations");
    // rng never absorbs anything, so iteration i takes bytes 32i to 32i + 31 of one continuous
    // stream. acc takes the public key and then the signature of each round, an order the expected
    // digest depends on.
    Shake128 rng, acc;
    Bytes seed(32);
    for (int i = 0; i < iterations; ++i) {
      rng.squeeze(seed);
      const KeyPair kp = keyGen(seed);
      acc.absorb(kp.pk);
      auto sig = mldsa87Sign(kp.sk, {});
      ASSERT_TRUE(sig.has_value());
      acc.absorb(*sig);
      // Stops at the first failing iteration, so the number shown is where the trouble starts.
      ASSERT_EQ(mldsa87Verify(kp.pk, {}, *sig), true) << "iteration " << i;
    }
    Bytes digest(32);
    acc.squeeze(digest);
    EXPECT_EQ(hexOf(digest), tc.text("digest"));
  }
}

// CCTV's benchmark messages, signed under the key from 32 zero bytes; the 114 signatures hash to a
// known digest and each verifies.
TEST(MlDsaCctv, BenchmarkMessages) {
  const auto tcs = section(loadVectors("vectors/mldsa87-extra.txt"), "cctvBenchmark");
  ASSERT_EQ(tcs.size(), 1u);
  const KeyPair kp = keyGen(Bytes(32, 0));
  // A wrong key is reported here, before it spoils all the signatures.
  EXPECT_EQ(hexOf(std::span(kp.pk).first(16)), tcs[0].text("publicKeyPrefix"));
  std::vector<Bytes> sigs;
  // The added space ends the last message, so the loop needs no special case for it: "a b " yields
  // "a" and "b".
  std::string messages = tcs[0].text("messages") + " ";
  for (std::size_t start = 0, end; (end = messages.find(' ', start)) != std::string::npos; start = end + 1) {
    // text has to be a named string because msg only views its characters; a view of the substr
    // temporary would dangle on the next line.
    const std::string text = messages.substr(start, end - start);
    const auto msg = asBytesView(text);
    auto sig = mldsa87Sign(kp.sk, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(mldsa87Verify(kp.pk, msg, *sig), true);
    sigs.push_back(std::move(*sig));
  }
  ASSERT_EQ(sigs.size(), 114u);
  EXPECT_EQ(hexOf(shake128Digest(sigs)), tcs[0].text("signatureDigest"));
}

// ---- Behaviour ---------------------------------------------------------------------------

class MlDsaRoundTrip : public ::testing::Test {
 protected:
  // The test framework builds a fresh fixture for each test, so one test's changes cannot reach
  // another. If signing fails here, the fatal assertion keeps the test body from running.
  void SetUp() override {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
    kp_ = keyGen(seed);
    auto sig = mldsa87Sign(kp_.sk, msg_);
    ASSERT_TRUE(sig.has_value());
    sig_ = *sig;
  }
  KeyPair kp_;
  Bytes msg_{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  Bytes sig_;
};

TEST_F(MlDsaRoundTrip, SignsDeterministicallyAndVerifies) {
  EXPECT_EQ(sig_.size(), mldsa87SignatureBytes);
  EXPECT_EQ(mldsa87Sign(kp_.sk, msg_), sig_);
  EXPECT_EQ(mldsa87Verify(kp_.pk, msg_, sig_), true);

  auto empty = mldsa87Sign(kp_.sk, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(mldsa87Verify(kp_.pk, {}, *empty), true);
  // A genuine signature must not carry over to another message under the same key.
  EXPECT_EQ(mldsa87Verify(kp_.pk, msg_, *empty), false);

  // The context is bound into the signature, and hedged signing with other rnd bytes still verifies.
  const Bytes ctx{'c', 't', 'x'};
  std::array<std::uint8_t, 32> rnd{};
  rnd[0] = 1;
  auto withCtx = mldsa87SignWithContext(kp_.sk, msg_, ctx, rnd);
  ASSERT_TRUE(withCtx.has_value());
  // Both the context and rnd differ from those of sig_, so this inequality alone proves little
  // about the context; the two verifications below do that.
  EXPECT_NE(*withCtx, sig_);
  EXPECT_EQ(mldsa87VerifyWithContext(kp_.pk, msg_, ctx, *withCtx), true);
  EXPECT_EQ(mldsa87Verify(kp_.pk, msg_, *withCtx), false);
}

TEST_F(MlDsaRoundTrip, AnyChangedByteIsFalse) {
  for (std::size_t i = 0; i < msg_.size(); ++i) {
    Bytes m = msg_;
    m[i] ^= 0x01;
    EXPECT_EQ(mldsa87Verify(kp_.pk, m, sig_), false) << "message byte " << i;
  }
  // Bytes in c~, in each z polynomial, in the hint positions and in the hint counts.
  for (std::size_t i :
       {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{700}, std::size_t{4000},
        std::size_t{4543}, std::size_t{4544}, std::size_t{4600}, std::size_t{4619}, std::size_t{4626}}) {
    // A signature has 64 bytes of c~, then z in bytes 64 to 4543, 75 hint positions from 4544 and
    // 8 hint counts from 4619 to 4626. The chosen indices include both ends of c~, z and the
    // counts. A flip in an unused hint slot must fail as well, since FIPS 204 requires those slots
    // to be zero.
    Bytes s = sig_;
    s[i] ^= 0x10;
    EXPECT_EQ(mldsa87Verify(kp_.pk, msg_, s), false) << "signature byte " << i;
  }
  const KeyPair other = keyGen(Bytes(32, 0x99));
  EXPECT_EQ(mldsa87Verify(other.pk, msg_, sig_), false);
}

TEST_F(MlDsaRoundTrip, WrongSignatureLengthIsFalse) {
  for (std::size_t len : {std::size_t{0}, mldsa87SignatureBytes - 1, mldsa87SignatureBytes + 1}) {
    Bytes s = sig_;
    // Growing by one zero byte leaves the valid signature intact as a prefix, so this also shows
    // that trailing data is refused.
    s.resize(len, 0);
    auto ok = mldsa87Verify(kp_.pk, msg_, s);
    ASSERT_TRUE(ok.has_value()) << len;
    EXPECT_FALSE(*ok) << len;
  }
}

TEST_F(MlDsaRoundTrip, WrongKeyLengthsAreErrors) {
  for (std::size_t len : {std::size_t{0}, mldsa87SecretKeyBytes - 1, mldsa87SecretKeyBytes + 1}) {
    Bytes sk = kp_.sk;
    sk.resize(len, 0);
    auto sig = mldsa87Sign(sk, msg_);
    ASSERT_FALSE(sig.has_value()) << len;
    EXPECT_EQ(mldsaErrorText(sig.error()), "wrong size for private key");
    // The internal entry point must make the same length check, as it can be called directly.
    EXPECT_FALSE(mldsa87SignInternal(sk, msg_, zeroRnd).has_value());
  }
  for (std::size_t len : {std::size_t{0}, mldsa87PublicKeyBytes - 1, mldsa87PublicKeyBytes + 1}) {
    Bytes pk = kp_.pk;
    pk.resize(len, 0);
    auto ok = mldsa87Verify(pk, msg_, sig_);
    ASSERT_FALSE(ok.has_value()) << len;
    EXPECT_EQ(mldsaErrorText(ok.error()), "wrong size for public key");
  }
  // M' stores the context length in a single byte, so 255 is the longest allowed and 256 must be
  // refused by signing and verifying alike.
  const Bytes longCtx(256, 'c');
  EXPECT_EQ(mldsaErrorText(mldsa87SignWithContext(kp_.sk, msg_, longCtx, zeroRnd).error()), "context too long");
  EXPECT_EQ(mldsaErrorText(mldsa87VerifyWithContext(kp_.pk, msg_, longCtx, sig_).error()), "context too long");
  auto ctx255 = mldsa87SignWithContext(kp_.sk, msg_, Bytes(255, 'c'), zeroRnd);
  ASSERT_TRUE(ctx255.has_value());
  EXPECT_EQ(mldsa87VerifyWithContext(kp_.pk, msg_, Bytes(255, 'c'), *ctx255), true);
}

}  // namespace
}  // namespace qorm2::crypto
