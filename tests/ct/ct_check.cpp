// Constant-time check for the post-quantum code and the GF(2^8) sharing, run under valgrind by
// scripts/ct-check.sh.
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

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/ct.h"
#include "crypto/mldsa87.h"
#include "crypto/mlkem1024.h"
#include "platform/crypto/compare.h"
#include "sharing/shamir.h"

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

// GF(2^8) Shamir: the field operations over every secret operand, split's polynomial evaluation over
// secret coefficients (payload bytes and random coefficients), recover's Lagrange interpolation over
// secret share data and the tag comparison. Only the x values are public.
void checkShamir() {
  for (unsigned v = 0; v < 256; ++v) {
    std::array<std::uint8_t, 2> ab{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v * 7 + 3)};
    markSecret(ab.data(), ab.size());
    std::uint8_t inv = qorm2::gf256Inv(ab[0]);
    std::uint8_t product = qorm2::gf256Mul(ab[0], inv);
    std::uint8_t other = qorm2::gf256Mul(ab[0], ab[1]);
    markPublic(&inv, 1);
    markPublic(&product, 1);
    markPublic(&other, 1);
    expect(product == (v == 0 ? 0 : 1), "Shamir: gf256Inv is not the inverse");
    expect(other == qorm2::gf256Mul(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v * 7 + 3)),
           "Shamir: gf256Mul differs on secret operands");
  }

  constexpr std::size_t payloadSize = 40;  // a 32-byte key and its 8-byte tag
  constexpr std::size_t n = 5;
  constexpr std::size_t k = 3;
  std::array<std::uint8_t, payloadSize> payload;
  std::array<std::uint8_t, payloadSize * k> coeffs;  // k coefficients per payload byte, constant term first
  fill(payload, 4);
  fill(coeffs, 5);
  for (std::size_t b = 0; b < payloadSize; ++b) coeffs[b * k] = payload[b];
  markSecret(coeffs.data(), coeffs.size());

  std::array<qorm2::ShareItem, n> shares;
  for (std::size_t i = 0; i < n; ++i) {
    shares[i].x = static_cast<std::uint8_t>(i + 1);
    shares[i].data = qorm2::SecretBytes(payloadSize);
    for (std::size_t b = 0; b < payloadSize; ++b) {
      shares[i].data[b] = qorm2::evaluatePolynomial(std::span(coeffs).subspan(b * k, k), shares[i].x);
    }
  }

  // Recover from shares 5, 2 and 4, in that order; their data stay secret throughout.
  const std::array<qorm2::ShareItem, k> subset{
      qorm2::ShareItem{5, qorm2::SecretBytes(shares[4].data.view())},
      qorm2::ShareItem{2, qorm2::SecretBytes(shares[1].data.view())},
      qorm2::ShareItem{4, qorm2::SecretBytes(shares[3].data.view())},
  };
  qorm2::SecretBytes recovered(payloadSize);
  qorm2::interpolateAtZero(subset, recovered);
  bool tagMatches = qorm2::ctEqual(recovered.view().subspan(32), std::span(payload).subspan(32));
  markPublic(&tagMatches, sizeof tagMatches);
  expect(tagMatches, "Shamir: tag comparison failed");
  markPublic(recovered.data(), recovered.size());  // only to compare it here
  expect(std::equal(payload.begin(), payload.end(), recovered.begin()), "Shamir: interpolation differs");
}

}  // namespace

int main() {
  ctDeclassifyHook = declassifyHook;
  checkMlKem1024();
  checkMlDsa87Sign();
  checkShamir();
  if (failures != 0) return 1;
  std::puts(RUNNING_ON_VALGRIND ? "ct_check: done under valgrind"
                                : "ct_check: done (not under valgrind: no taint checked)");
  return 0;
}
