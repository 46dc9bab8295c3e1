// The self-test: fresh keys every run, one round trip and one tamper check per
// subsystem, then the known-answer checks of the primitives.
#include "diag/selftest.h"

#include <fmt/format.h>

#include <array>

#include "container/passphrase.h"
#include "diag/kat.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"
#include "platform/text/base64.h"
#include "sharing/shamir.h"

namespace qorm2 {

namespace {

// 63 bytes, fixed.
constexpr std::string_view testMessage = "QORM2 self-test message: sealed, shared, encapsulated, signed!!";
static_assert(testMessage.size() == 63);

// The 25-character test passphrase, assembled at run time rather than kept as
// one literal in the binary.
std::string testPassphrase() {
  constexpr std::array<std::string_view, 7> parts{"kestovar", "-", "selftest", "-", "pass", "-", "v2"};
  std::string text;
  for (auto part : parts) text += part;
  return text;  // 25 characters
}

std::string errorText(const Error* error) { return error != nullptr ? error->message : "<nil>"; }

bool equalBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

SelfTestOps realSelfTestOps() {
  SelfTestOps ops;
  ops.argon2id = argon2id;
  ops.split = splitShamir;
  ops.recover = recoverShamir;
  ops.knownAnswers = runKnownAnswerTests;
  return ops;
}

Status runSelfTest(const LineSink& report, const SelfTestOps& ops) {
  const ByteView message = asBytes(testMessage);

  // 1. A fresh test key.
  SecretBytes testKey(32);
  if (auto s = randomFill(testKey); !s) return s;

  // 2. Seal and open.
  auto sealed = ops.seal(message, testKey, {"kat.txt", 4096, std::nullopt});
  if (!sealed) return std::unexpected(sealed.error());
  {
    auto opened = ops.unseal(*sealed, testKey);
    if (!opened || !equalBytes(opened->plaintext, message) || opened->meta.Filename != "kat.txt") {
      return fail(fmt::format("QORM2 roundtrip failed: {}", errorText(opened ? nullptr : &opened.error())));
    }
  }

  // 3. A flipped ciphertext byte must be refused.
  {
    json::Document document;
    Qorm2Container container;
    if (auto s = parseQorm2Container(*sealed, document, container); !s) return s;
    auto ciphertext = base64Decode(container.CiphertextB64);
    if (!ciphertext || ciphertext->empty()) return fail("tampered QORM2 was not rejected");
    (*ciphertext)[0] ^= 0xFF;
    const std::string tamperedB64 = base64Encode(*ciphertext);
    container.CiphertextB64 = tamperedB64;
    if (ops.unseal(writeQorm2Container(container, 0), testKey))
      return fail("tampered QORM2 was not rejected");
  }

  // 4. A passphrase-derived key seals with its record and opens.
  std::array<std::uint8_t, passphraseSaltSize> salt{};
  if (auto s = randomFill(salt); !s) return s;
  const std::string passphrase = testPassphrase();
  auto derived = ops.argon2id(asBytes(passphrase), salt, defaultOps, defaultMemKiB, 32);
  if (!derived) return fail("Argon2id QORM2 failed");
  {
    const std::string saltB64 = base64Encode(salt);
    const PassphraseRecord record{"ARGON2ID13", saltB64, defaultOps, defaultMemByte};
    auto passSealed = ops.seal(message, *derived, {"pass.bin", 4096, record});
    if (!passSealed) return std::unexpected(passSealed.error());
    auto opened = ops.unseal(*passSealed, *derived);
    if (!opened || !equalBytes(opened->plaintext, message)) return fail("Argon2id QORM2 failed");
  }

  // 5. Shamir 3-of-5 from shares 1, 3 and 5.
  auto shares = ops.split(testKey, 5, 3);
  if (!shares) return std::unexpected(shares.error());
  {
    const std::array<std::string, 3> subset{(*shares)[0], (*shares)[2], (*shares)[4]};
    auto recovered = ops.recover(subset);
    if (!recovered || !equalBytes(*recovered, testKey)) {
      return fail(
          fmt::format("Shamir 3-of-5 failed: {}", errorText(recovered ? nullptr : &recovered.error())));
    }
  }

  // 6. Two shares are too few.
  {
    const std::array<std::string, 2> subset{(*shares)[0], (*shares)[1]};
    if (ops.recover(subset)) return fail("Shamir < k was not rejected");
  }

  // 7-10. Hybrid KEM: key pair, encapsulation, decapsulation, tampered ciphertext.
  auto kem = ops.keygenKEM();
  if (!kem) return fail(fmt::format("CNSA2 keygen failed: {}", kem.error().message));
  auto encapsulated = ops.encaps(kem->XPub, kem->MLPub);
  if (!encapsulated) return fail(fmt::format("CNSA2 encaps failed: {}", encapsulated.error().message));
  {
    auto decapsulated = ops.decaps(kem->XSec, kem->MLSec, encapsulated->EphPub, encapsulated->CtPQ);
    if (!decapsulated || !equalBytes(*decapsulated, encapsulated->MasterKey)) {
      return fail(fmt::format("CNSA2 decaps mismatch: {}",
                              errorText(decapsulated ? nullptr : &decapsulated.error())));
    }
    Bytes tampered = encapsulated->CtPQ;
    tampered[0] ^= 0x5A;
    auto rejected = ops.decaps(kem->XSec, kem->MLSec, encapsulated->EphPub, tampered);
    if (rejected && equalBytes(*rejected, encapsulated->MasterKey)) {
      return fail("tampered ML-KEM-1024 ciphertext matched original shared secret");
    }
  }

  // 11-14. ML-DSA-87: key pair, signature, verification, forgery.
  auto dsa = ops.keygenDSA();
  if (!dsa) return fail(fmt::format("ML-DSA-87 keygen failed: {}", dsa.error().message));
  auto signature = ops.sign(dsa->Sec, message);
  if (!signature) return fail(fmt::format("ML-DSA-87 sign failed: {}", signature.error().message));
  {
    auto valid = ops.verify(dsa->Pub, message, *signature);
    if (!valid || !*valid) {
      return fail(fmt::format("ML-DSA-87 verify failed: {}", errorText(valid ? nullptr : &valid.error())));
    }
    Bytes forged(message.begin(), message.end());
    forged[0] ^= 0x01;
    auto forgedValid = ops.verify(dsa->Pub, forged, *signature);
    if (forgedValid && *forgedValid) return fail("ML-DSA-87 verified a forged message");
  }

  // 15. FIPS mode.
  auto fipsSealed = ops.sealMode(message, testKey, {"fips_kat.bin", 4096, std::nullopt}, true);
  if (!fipsSealed) return fail(fmt::format("QORM2-FIPS seal failed: {}", fipsSealed.error().message));
  {
    auto opened = ops.unseal(*fipsSealed, testKey);
    if (!opened || !equalBytes(opened->plaintext, message)) {
      return fail(fmt::format("QORM2-FIPS unseal failed: {}", errorText(opened ? nullptr : &opened.error())));
    }
  }

  // Known answers: a primitive that is wrong in a symmetric way still passes
  // every round trip above.
  if (auto s = ops.knownAnswers(); !s) return s;

  // 16. The markers.
  report("QORM2_CNSA2_PQ_VERIFIED=1\n");
  report("QORM2_CLI_SELFTEST_PASSED=1\n");
  return {};  // keys, secret keys and shared keys are wiped by their destructors
}

AesImplementation isBoringCryptoActive() {
  auto name = aesImplementationName();
  if (!name) return {false, name.error().message};
  return {name->find("boring") != std::string::npos, *name};
}

}  // namespace qorm2
