// Constant-time check for the post-quantum code, run under valgrind by scripts/ct-check.sh.
//
// Secret inputs are marked undefined (VALGRIND_MAKE_MEM_UNDEFINED). Memcheck then reports every branch,
// memory index or system call that depends on them ("Conditional jump or move depends on uninitialised
// value", "Use of uninitialised value"). Public outputs are marked defined before anything here branches
// on them, and the library marks values public itself (ct.h: ctDeclassify) where a standard publishes
// them (rho in ek, the embedded ek of dk, the yes/no of a key check).
//
// One function per algorithm; main calls each. Outside valgrind the marks do nothing and the program
// still checks that the results agree.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/ct.h"
#include "crypto/mldsa87.h"
#include "crypto/mlkem1024.h"

namespace {

using namespace qorm2::crypto;

int failures = 0;

void markSecret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void markPublic(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }
void declassifyHook(const void* p, std::size_t n) noexcept { VALGRIND_MAKE_MEM_DEFINED(p, n); }

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_check: %s\n", what);
    ++failures;
  }
}

template <std::size_t N>
void fill(std::array<std::uint8_t, N>& a, std::uint8_t start) {
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + 13 * i);
}

// ML-KEM-1024: keygen from secret d and z, encaps with a secret m, decaps with a secret dk of a valid and
// of a tampered ciphertext (the implicit-rejection path).
void checkMlKem1024() {
  std::array<std::uint8_t, 64> seed;
  std::array<std::uint8_t, 32> m;
  fill(seed, 1);
  fill(m, 2);
  std::array<std::uint8_t, mlkem1024PublicKeyBytes> ek;
  std::array<std::uint8_t, mlkem1024PrivateKeyBytes> dk;
  std::array<std::uint8_t, mlkem1024CiphertextBytes> c;
  std::array<std::uint8_t, 32> kEnc, kDec, kBad;

  markSecret(seed.data(), seed.size());
  mlkem1024KeyGen(seed, ek, dk);
  markPublic(ek.data(), ek.size());  // ek is published

  auto pub = std::make_unique<MlKem1024PublicKey>();
  expect(mlkem1024ParsePublicKey(*pub, ek).has_value(), "ML-KEM: generated ek refused");
  markSecret(m.data(), m.size());
  mlkem1024Encaps(*pub, m, c, kEnc);
  markPublic(c.data(), c.size());  // the ciphertext is sent

  markSecret(dk.data(), dk.size());
  auto priv = std::make_unique<MlKem1024PrivateKey>();
  expect(mlkem1024ParsePrivateKey(*priv, dk).has_value(), "ML-KEM: generated dk refused");
  expect(mlkem1024Decaps(*priv, c, kDec).has_value(), "ML-KEM: decaps failed");

  std::array<std::uint8_t, mlkem1024CiphertextBytes> tampered = c;
  tampered[700] ^= 0x10;
  expect(mlkem1024Decaps(std::span<const std::uint8_t>(dk), tampered, kBad).has_value(),
         "ML-KEM: decaps of a tampered ciphertext failed");

  markPublic(kEnc.data(), kEnc.size());  // only to compare them here
  markPublic(kDec.data(), kDec.size());
  markPublic(kBad.data(), kBad.size());
  expect(kEnc == kDec, "ML-KEM: decapsulated key differs");
  expect(kBad != kEnc, "ML-KEM: tampered ciphertext gave the same key");
}

// ---- ML-DSA-87 signing: add checkMlDsa87Sign() here and call it from main. ----

// ML-DSA-87: keygen from a secret seed xi, then deterministic signing with a secret sk over a few
// messages (different numbers of rejection rounds). Signing itself declassifies, as FIPS 204 allows,
// the challenge hash c~, each rejection decision and the accepted z and h; everything else about
// the key stays undefined. The public key and the signatures are published, so they are marked
// defined before verification reads them.
void checkMlDsa87Sign() {
  std::array<std::uint8_t, mldsa87SeedBytes> xi;
  fill(xi, 3);
  std::array<std::uint8_t, mldsa87PublicKeyBytes> pk;
  std::array<std::uint8_t, mldsa87SecretKeyBytes> sk;

  markSecret(xi.data(), xi.size());
  mldsa87KeyGen(pk, sk, xi);
  markPublic(pk.data(), pk.size());  // pk is published

  markSecret(sk.data(), sk.size());
  for (std::uint8_t round = 0; round < 4; ++round) {
    const std::array<std::uint8_t, 3> msg{'m', 's', round};
    auto sig = mldsa87Sign(sk, msg);
    expect(sig.has_value(), "ML-DSA: signing failed");
    if (!sig) return;
    markPublic(sig->data(), sig->size());  // the signature is published
    auto ok = mldsa87Verify(pk, msg, *sig);
    expect(ok.has_value() && *ok, "ML-DSA: signature did not verify");
  }
}

// ---- GF(2^8) Shamir split/recover: add checkShamir() here and call it from main. ----

}  // namespace

int main() {
  ctDeclassifyHook = declassifyHook;
  checkMlKem1024();
  checkMlDsa87Sign();
  // checkShamir();
  if (failures != 0) return 1;
  std::puts(RUNNING_ON_VALGRIND ? "ct_check: done under valgrind" : "ct_check: done (not under valgrind: no taint checked)");
  return 0;
}
