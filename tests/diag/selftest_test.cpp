/*
 * Checks the self-test from outside and from inside. The first tests run the command line through
 * runCli and compare status, output and error text. The rest call runSelfTest directly with a
 * SelfTestOps table in which one operation has been replaced, and expect the run to stop with the
 * message of the step that depends on it. A replacement therefore has to behave well enough to get
 * past the earlier steps.
 */
#include "diag/selftest.h"

#include <gtest/gtest.h>

#include "sharing/shamir.h"
#include "support/cli_run.h"

namespace qorm2 {
namespace {

using test::runCli;

TEST(SelfTest, HealthyRunPrintsExactlyTheMarkers) {
  // The second argument list shows that extra words and unknown flags after the command change
  // nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"selftest"}, {"selftest", "extra", "-x"}}) {
    auto r = runCli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "QORM2_CNSA2_PQ_VERIFIED=1\nQORM2_CLI_SELFTEST_PASSED=1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(FipsStatus, FourLinesWhateverFollows) {
  auto r = runCli({"fips-status", "-x", "words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only the start of this line is fixed; what follows the name is left open. The leading newline
  // in the ending below ties its first key to the start of a line.
  ASSERT_TRUE(r.out.starts_with("AES_IMPLEMENTATION=OpenSSL ")) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\nFIPS_BORINGCRYPTO_ACTIVE=0\nPQ_KEM=NIST-FIPS-203-ML-KEM-1024\n"
                      "PQ_DSA=NIST-FIPS-204-ML-DSA-87\n"));
  // The search is case-sensitive, so the upper-case key FIPS_BORINGCRYPTO_ACTIVE does not trip it.
  EXPECT_EQ(r.out.find("boring"), std::string::npos);
}

// Each row breaks one operation and names the message its step must give.
struct Breakage {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*apply)(SelfTestOps&);
  const char* message;
};

const Breakage breakages[] = {
    {"opener returns other bytes",
     [](SelfTestOps& ops) {
       // Opening still succeeds, only with one bit of the plaintext flipped. With no error to
       // quote, the message ends in <nil>, as it does in the other rows where an operation
       // succeeds with a wrong answer.
       ops.unseal = [](std::string_view text, ByteView key) -> Result<Qorm2Opened> {
         auto opened = unsealQorm2(text, key);
         if (opened) opened->plaintext[0] ^= 1;
         return opened;
       };
     },
     "QORM2 roundtrip failed: <nil>"},
    {"opener ignores the tag",
     [](SelfTestOps& ops) {
       // Returns the expected message whatever it is given, so the roundtrip passes and only the
       // tampering step can notice. The text must match what the self-test seals, or the run stops
       // at the roundtrip instead.
       ops.unseal = [](std::string_view, ByteView) -> Result<Qorm2Opened> {
         Qorm2Opened opened{
             SecretBytes(asBytes("QORM2 self-test message: sealed, shared, encapsulated, signed!!")), {}};
         opened.meta.Filename = "kat.txt";
         return opened;
       };
     },
     "tampered QORM2 was not rejected"},
    {"argon2id fails",
     [](SelfTestOps& ops) {
       // The expected message leaves out the cause "no memory", unlike the other failing
       // operations here.
       ops.argon2id = [](ByteView, ByteView, std::uint32_t, std::uint32_t,
                         std::size_t) -> Result<SecretBytes> { return fail("no memory"); };
     },
     "Argon2id QORM2 failed"},
    {"recover refuses",
     [](SelfTestOps& ops) {
       ops.recover = [](std::span<const std::string>) -> Result<SecretBytes> { return fail("broken"); };
     },
     "Shamir 3-of-5 failed: broken"},
    {"recover accepts too few",
     [](SelfTestOps& ops) {
       // Two shares yield a 32-byte result instead of an error; other counts go to the real
       // recovery, so the 3-of-5 step still passes first.
       ops.recover = [](std::span<const std::string> shares) -> Result<SecretBytes> {
         if (shares.size() == 2) return SecretBytes(32);
         return recoverShamir(shares);
       };
     },
     "Shamir < k was not rejected"},
    {"kem keygen fails",
     [](SelfTestOps& ops) { ops.keygenKEM = []() -> Result<Cnsa2KemKeys> { return fail("no entropy"); }; },
     "CNSA2 keygen failed: no entropy"},
    {"encaps fails",
     [](SelfTestOps& ops) {
       ops.encaps = [](ByteView, ByteView) -> Result<Cnsa2Encapsulation> { return fail("bad key"); };
     },
     "CNSA2 encaps failed: bad key"},
    {"decaps gives another key",
     [](SelfTestOps& ops) {
       ops.decaps = [](ByteView, ByteView, ByteView, ByteView) -> Result<SecretBytes> {
         return SecretBytes(32);
       };
     },
     "CNSA2 decaps mismatch: <nil>"},
    {"decaps ignores the ciphertext",
     [](SelfTestOps& ops) {
       // Remembers the first ciphertext and decapsulates that one on later calls too. The genuine
       // call comes first and gives the right secret, then the tampered one gives the same secret
       // again. The copy is static because the lambda cannot capture.
       ops.decaps = [](ByteView xs, ByteView ms, ByteView eph, ByteView ct) -> Result<SecretBytes> {
         static Bytes first;
         if (first.empty()) first.assign(ct.begin(), ct.end());
         return cnsa2DecapsHybrid(xs, ms, eph, first);
       };
     },
     "tampered ML-KEM-1024 ciphertext matched original shared secret"},
    {"dsa keygen fails",
     [](SelfTestOps& ops) { ops.keygenDSA = []() -> Result<Cnsa2DsaKeys> { return fail("x"); }; },
     "ML-DSA-87 keygen failed: x"},
    {"sign fails",
     [](SelfTestOps& ops) { ops.sign = [](ByteView, ByteView) -> Result<Bytes> { return fail("y"); }; },
     "ML-DSA-87 sign failed: y"},
    {"verify says no",
     [](SelfTestOps& ops) {
       // Refusing everything fails on the genuine signature. The next row accepts everything, gets
       // past that check and is caught at the forged message.
       ops.verify = [](ByteView, ByteView, ByteView) -> Result<bool> { return false; };
     },
     "ML-DSA-87 verify failed: <nil>"},
    {"verify says yes",
     [](SelfTestOps& ops) { ops.verify = [](ByteView, ByteView, ByteView) -> Result<bool> { return true; }; },
     "ML-DSA-87 verified a forged message"},
    {"fips seal fails",
     [](SelfTestOps& ops) {
       ops.sealMode = [](ByteView, ByteView, const SealOptions&, bool) -> Result<std::string> {
         return fail("no aes");
       };
     },
     "QORM2-FIPS seal failed: no aes"},
    {"known answer mismatch",
     [](SelfTestOps& ops) {
       // This error is reported as it stands, with no step name in front.
       ops.knownAnswers = []() -> Status { return fail("AES-256-GCM known-answer test failed"); };
     },
     "AES-256-GCM known-answer test failed"},
};

TEST(SelfTest, EachStepCatchesItsFault) {
  for (const Breakage& b : breakages) {
    // A fresh table for each row, so one breakage does not carry over into the next.
    SelfTestOps ops = realSelfTestOps();
    b.apply(ops);
    std::string reported;
    auto result = runSelfTest([&](std::string_view line) { reported += line; }, ops);
    // Must stop here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(result) << b.name;
    // Comparing the whole message shows that the intended step failed, not an earlier one.
    EXPECT_EQ(result.error().message, b.message) << b.name;
    EXPECT_EQ(reported, "") << b.name << ": a failing run reports no marker line";
  }
}

TEST(SelfTest, KnownAnswersPass) { EXPECT_TRUE(realSelfTestOps().knownAnswers()); }

}  // namespace
}  // namespace qorm2
