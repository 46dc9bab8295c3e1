// ML-DSA-87 key generation, signing and verification.
// Constant time: no branch, table index or division on secret data. Signing declassifies, as
// FIPS 204 allows, the challenge hash c~ (a function of the public commitment w1), the outcome of
// each rejection test (norm checks, hint count), and z and h once a signature is accepted.
//
// References:
//   FIPS 204, Algorithms 2, 3 (external pure interface), 6, 7, 8 (internal functions),
//   Section 3.6.3 (destruction of intermediate values) and Section 6.2 (the rejection loop).
#include "crypto/mldsa87.h"

#include <algorithm>
#include <array>

#include "crypto/ct.h"
#include "crypto/keccak.h"
#include "crypto/mldsa_packing.h"
#include "crypto/mldsa_sample.h"

namespace qorm2::crypto {

using namespace mldsa;

namespace {

using ConstBytes = std::span<const std::uint8_t>;

constexpr auto wrongPublicKeySize = std::unexpected(MlDsaError::wrongSizePublicKey);
constexpr auto wrongPrivateKeySize = std::unexpected(MlDsaError::wrongSizePrivateKey);
constexpr auto contextTooLong = std::unexpected(MlDsaError::contextTooLong);

// M' travels as pieces so that the message is hashed where it lies and never copied:
// header (0x00 || len(ctx) for the external interface, empty for the internal one), ctx, msg.
struct MessagePrime {
  ConstBytes header;
  ConstBytes ctx;
  ConstBytes msg;
};

// mu = H(tr || M', 64). FIPS 204 Algorithm 7, step 6 / Algorithm 8, step 7.
void computeMu(std::span<std::uint8_t, crhBytes> mu, ConstBytes tr, const MessagePrime& m) noexcept {
  Shake256 h;
  h.absorb(tr);
  h.absorb(m.header);
  h.absorb(m.ctx);
  h.absorb(m.msg);
  h.squeeze(mu);
}

// c~ = H(mu || w1Encode(w1), lambda/4). FIPS 204 Algorithm 7, step 15 / Algorithm 8, step 12.
void computeChallenge(std::span<std::uint8_t, lambdaBytes> cTilde, std::span<const std::uint8_t, crhBytes> mu,
                      const PolyVecK& w1) noexcept {
  std::array<std::uint8_t, k * polyW1Bytes> packed;
  for (int i = 0; i < k; ++i) packW1(std::span(packed).subspan(i * polyW1Bytes).first<polyW1Bytes>(), w1[i]);
  Shake256 h;
  h.absorb(mu);
  h.absorb(packed);
  h.squeeze(cTilde);
  ctWipeObject(packed);  // w1 of a rejected attempt stays inside
}

// Everything secret that signing holds, so that one wipe clears it on return.
struct SignState {
  std::array<std::uint8_t, seedBytes> key;       // K
  std::array<std::uint8_t, crhBytes> rhoPrime2;  // rho''
  PolyVecL s1;
  PolyVecK s2;
  PolyVecK t0;
  PolyVecL y;
  PolyVecL z;   // y-hat, then z
  PolyVecK w;   // w, then w - c s2
  PolyVecK w1;  // HighBits(w), then HighBits(w - c s2)
  PolyVecK h;
  Poly product;  // c s1, c s2, c t0 in turn
};

// FIPS 204 Algorithm 7 (ML-DSA.Sign_internal); sk has been checked to be 4896 bytes.
// c s1, c s2 and c t0 are computed exactly by sparse multiplication (see challengeMultiply), so
// s1, s2 and t0 never enter the NTT domain.
std::vector<std::uint8_t> signInternal(ConstBytes sk, const MessagePrime& m,
                                       std::span<const std::uint8_t, 32> rnd) {
  std::vector<std::uint8_t> sig(signatureBytes);
  SignState st;
  Matrix a;  // public
  std::array<std::uint8_t, seedBytes> rho;
  std::array<std::uint8_t, crhBytes> mu;
  std::array<std::uint8_t, lambdaBytes> cTilde;
  Poly cPoly;

  // Step 1: skDecode (Algorithm 25).
  std::copy_n(sk.begin(), seedBytes, rho.begin());
  declassify(rho.data(), rho.size());  // rho is the public-key seed
  std::copy_n(sk.begin() + seedBytes, seedBytes, st.key.begin());
  const ConstBytes tr = sk.subspan(2 * seedBytes, crhBytes);
  std::size_t off = 2 * seedBytes + crhBytes;
  for (auto& p : st.s1) {
    unpackEta(p, sk.subspan(off).first<polyEtaBytes>());
    off += polyEtaBytes;
  }
  for (auto& p : st.s2) {
    unpackEta(p, sk.subspan(off).first<polyEtaBytes>());
    off += polyEtaBytes;
  }
  for (auto& p : st.t0) {
    unpackT0(p, sk.subspan(off).first<polyT0Bytes>());
    off += polyT0Bytes;
  }

  expandA(a, rho);       // step 5
  computeMu(mu, tr, m);  // step 6
  {                      // step 7: rho'' = H(K || rnd || mu, 64)
    Shake256 h;
    h.absorb(st.key);
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(st.rhoPrime2);
  }

  for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + l)) {  // steps 8-33
    expandMask(st.y, st.rhoPrime2, kappa);                                         // step 11
    // Step 12: w = NTT^-1(A-hat o NTT(y)), taken to [0, q); step 13: w1 = HighBits(w).
    for (int i = 0; i < l; ++i) {
      st.z[i] = st.y[i];
      ntt(st.z[i]);
    }
    matrixMultiply(st.w, a, st.z);
    for (int i = 0; i < k; ++i) {
      invNttToMont(st.w[i]);
      for (int j = 0; j < n; ++j) {
        st.w[i].c[j] = caddq(st.w[i].c[j]);
        st.w1[i].c[j] = highBits(st.w[i].c[j]);
      }
    }
    computeChallenge(cTilde, mu, st.w1);  // step 15
    // The challenge is a hash of the commitment, which the signing protocol makes public.
    declassify(cTilde.data(), cTilde.size());
    sampleInBall(cPoly, cTilde);  // step 16
    const Challenge c = challengeFromPoly(cPoly);

    // Steps 18 and 20: z = y + c s1.
    for (int i = 0; i < l; ++i) {
      challengeMultiply(st.product, c, st.s1[i]);
      for (int j = 0; j < n; ++j) st.z[i].c[j] = st.y[i].c[j] + st.product.c[j];
    }
    // Steps 19 and 21: r0 = LowBits(w - c s2); w and w1 now hold w - c s2 and its high bits,
    // which MakeHint needs in step 26.
    std::uint32_t reject = normExceeds(st.z, gamma1 - beta);
    for (int i = 0; i < k; ++i) {
      challengeMultiply(st.product, c, st.s2[i]);
      for (int j = 0; j < n; ++j) {
        const std::int32_t r = freeze(st.w[i].c[j] - st.product.c[j]);
        std::int32_t r0;
        decompose(r, st.w1[i].c[j], r0);
        st.w[i].c[j] = r;
        reject |= exceeds(r0, gamma2 - beta);
      }
    }
    if (declassifyValue(reject) != 0) continue;  // step 23: public rejection

    // Steps 25-28: c t0, its norm, and h = MakeHint(-c t0, w - c s2 + c t0), whose HighBits
    // differ from those of w - c s2 exactly where a hint is set.
    std::uint32_t hintCount = 0;
    for (int i = 0; i < k; ++i) {
      challengeMultiply(st.product, c, st.t0[i]);
      for (int j = 0; j < n; ++j) {
        const std::int32_t ct0 = st.product.c[j];
        reject |= exceeds(ct0, gamma2);
        const std::int32_t hint = differs(highBits(freeze(st.w[i].c[j] + ct0)), st.w1[i].c[j]);
        st.h[i].c[j] = hint;
        hintCount += static_cast<std::uint32_t>(hint);
      }
    }
    reject |= static_cast<std::uint32_t>(omega - static_cast<std::int32_t>(hintCount)) >> 31;
    if (declassifyValue(reject) != 0) continue;  // step 28: public rejection

    // Step 33: sigEncode (Algorithm 26). An accepted z and h are the signature.
    declassify(&st.z, sizeof st.z);
    declassify(&st.h, sizeof st.h);
    std::copy(cTilde.begin(), cTilde.end(), sig.begin());
    for (int i = 0; i < l; ++i) {
      packZ(std::span(sig).subspan(lambdaBytes + i * polyZBytes).first<polyZBytes>(), st.z[i]);
    }
    packHints(std::span(sig).subspan(lambdaBytes + l * polyZBytes).first<omega + k>(), st.h);
    break;
  }
  ctWipeObject(st);
  return sig;
}

// FIPS 204 Algorithm 8 (ML-DSA.Verify_internal); pk has been checked to be 2592 bytes.
bool verifyInternal(ConstBytes pk, const MessagePrime& m, ConstBytes sig) noexcept {
  if (sig.size() != signatureBytes) return false;

  // Step 2: sigDecode (Algorithm 27); steps 3-4: a malformed hint section is a rejection.
  const auto cTilde = sig.first<lambdaBytes>();
  PolyVecL z;
  PolyVecK h;
  for (int i = 0; i < l; ++i) unpackZ(z[i], sig.subspan(lambdaBytes + i * polyZBytes).first<polyZBytes>());
  if (!unpackHints(h, sig.subspan(lambdaBytes + l * polyZBytes).first<omega + k>())) return false;
  // Step 13, checked first because it needs nothing else: ||z|| < gamma1 - beta.
  if (normExceeds(z, gamma1 - beta) != 0) return false;

  // Step 1: pkDecode (Algorithm 23), t1 scaled by 2^d and taken to the NTT domain.
  PolyVecK t1;
  for (int i = 0; i < k; ++i) {
    unpackT1(t1[i], pk.subspan(seedBytes + i * polyT1Bytes).first<polyT1Bytes>());
    for (auto& x : t1[i].c) x <<= d;
    ntt(t1[i]);
  }
  Matrix a;
  expandA(a, pk.first<seedBytes>());  // step 5
  std::array<std::uint8_t, crhBytes> tr, mu;
  shake256(tr, pk);      // step 6
  computeMu(mu, tr, m);  // step 7
  Poly c;
  sampleInBall(c, cTilde);  // step 8
  ntt(c);

  // Step 9: w'approx = NTT^-1(A-hat o NTT(z) - NTT(c) o NTT(t1 * 2^d)); step 10: w1' = UseHint(h, w'approx).
  for (auto& p : z) ntt(p);
  PolyVecK w;
  matrixMultiplySub(w, a, z, c, t1);
  for (int i = 0; i < k; ++i) {
    invNttToMont(w[i]);
    for (int j = 0; j < n; ++j) w[i].c[j] = useHint(h[i].c[j], caddq(w[i].c[j]));
  }
  std::array<std::uint8_t, lambdaBytes> cTilde2;
  computeChallenge(cTilde2, mu, w);    // step 12
  return ctMemEqual(cTilde, cTilde2);  // step 13
}

std::array<std::uint8_t, 2> externalHeader(std::size_t ctxSize) noexcept {
  return {0x00, static_cast<std::uint8_t>(ctxSize)};  // pure (not pre-hashed), then len(ctx)
}

}  // namespace

// FIPS 204 Algorithm 6 (ML-DSA.KeyGen_internal).
void mldsa87KeyGen(std::span<std::uint8_t, mldsa87PublicKeyBytes> pk,
                   std::span<std::uint8_t, mldsa87SecretKeyBytes> sk,
                   std::span<const std::uint8_t, mldsa87SeedBytes> xi) noexcept {
  struct KeyGenState {
    std::array<std::uint8_t, 2 * seedBytes + crhBytes> seeds;  // rho || rho' || K
    PolyVecL s1;
    PolyVecL s1Hat;
    PolyVecK s2;
    PolyVecK t1;
    PolyVecK t0;
  } st;
  Matrix a;

  {  // Step 1: (rho, rho', K) = H(xi || k || l, 128).
    Shake256 h;
    const std::array<std::uint8_t, 2> kl{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(l)};
    h.absorb(xi);
    h.absorb(kl);
    h.squeeze(st.seeds);
  }
  const auto rho = std::span(st.seeds).first<seedBytes>();
  const auto rhoPrime = std::span(st.seeds).subspan<seedBytes, crhBytes>();
  const auto key = std::span(st.seeds).subspan<seedBytes + crhBytes, seedBytes>();
  declassify(rho.data(), rho.size());  // rho goes into the public key

  expandS(st.s1, st.s2, rhoPrime);  // step 3
  expandA(a, rho);                  // step 4
  // Step 5: t = NTT^-1(A-hat o NTT(s1)) + s2; step 6: (t1, t0) = Power2Round(t).
  for (int i = 0; i < l; ++i) {
    st.s1Hat[i] = st.s1[i];
    ntt(st.s1Hat[i]);
  }
  matrixMultiply(st.t1, a, st.s1Hat);
  for (int i = 0; i < k; ++i) {
    invNttToMont(st.t1[i]);
    for (int j = 0; j < n; ++j)
      power2Round(freeze(st.t1[i].c[j] + st.s2[i].c[j]), st.t1[i].c[j], st.t0[i].c[j]);
  }

  // Step 8: pkEncode (Algorithm 22).
  std::copy(rho.begin(), rho.end(), pk.begin());
  for (int i = 0; i < k; ++i) packT1(pk.subspan(seedBytes + i * polyT1Bytes).first<polyT1Bytes>(), st.t1[i]);

  // Steps 9-10: tr = H(pk, 64); skEncode (Algorithm 24).
  std::copy(rho.begin(), rho.end(), sk.begin());
  std::copy(key.begin(), key.end(), sk.begin() + seedBytes);
  shake256(sk.subspan(2 * seedBytes, crhBytes), pk);
  std::size_t off = 2 * seedBytes + crhBytes;
  for (const auto& p : st.s1) {
    packEta(sk.subspan(off).first<polyEtaBytes>(), p);
    off += polyEtaBytes;
  }
  for (const auto& p : st.s2) {
    packEta(sk.subspan(off).first<polyEtaBytes>(), p);
    off += polyEtaBytes;
  }
  for (const auto& p : st.t0) {
    packT0(sk.subspan(off).first<polyT0Bytes>(), p);
    off += polyT0Bytes;
  }
  ctWipeObject(st);
}

MlDsaResult<std::vector<std::uint8_t>> mldsa87Sign(std::span<const std::uint8_t> sk,
                                              std::span<const std::uint8_t> msg) {
  static constexpr std::array<std::uint8_t, 32> zeroRnd{};
  return mldsa87SignWithContext(sk, msg, {}, zeroRnd);
}

// FIPS 204 Algorithm 2 (ML-DSA.Sign), with rnd supplied by the caller.
MlDsaResult<std::vector<std::uint8_t>> mldsa87SignWithContext(std::span<const std::uint8_t> sk,
                                                         std::span<const std::uint8_t> msg,
                                                         std::span<const std::uint8_t> ctx,
                                                         std::span<const std::uint8_t, 32> rnd) {
  if (sk.size() != secretKeyBytes) return wrongPrivateKeySize;
  if (ctx.size() > 255) return contextTooLong;
  const auto header = externalHeader(ctx.size());
  return signInternal(sk, MessagePrime{header, ctx, msg}, rnd);
}

MlDsaResult<std::vector<std::uint8_t>> mldsa87SignInternal(std::span<const std::uint8_t> sk,
                                                      std::span<const std::uint8_t> mPrime,
                                                      std::span<const std::uint8_t, 32> rnd) {
  if (sk.size() != secretKeyBytes) return wrongPrivateKeySize;
  return signInternal(sk, MessagePrime{{}, {}, mPrime}, rnd);
}

MlDsaResult<bool> mldsa87Verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg,
                           std::span<const std::uint8_t> sig) {
  return mldsa87VerifyWithContext(pk, msg, {}, sig);
}

// FIPS 204 Algorithm 3 (ML-DSA.Verify).
MlDsaResult<bool> mldsa87VerifyWithContext(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg,
                                      std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> sig) {
  if (pk.size() != publicKeyBytes) return wrongPublicKeySize;
  if (ctx.size() > 255) return contextTooLong;
  const auto header = externalHeader(ctx.size());
  return verifyInternal(pk, MessagePrime{header, ctx, msg}, sig);
}

MlDsaResult<bool> mldsa87VerifyInternal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> mPrime,
                                   std::span<const std::uint8_t> sig) {
  if (pk.size() != publicKeyBytes) return wrongPublicKeySize;
  return verifyInternal(pk, MessagePrime{{}, {}, mPrime}, sig);
}

std::string_view mldsaErrorText(MlDsaError e) noexcept {
  switch (e) {
    case MlDsaError::wrongSizePublicKey:
      return "wrong size for public key";
    case MlDsaError::wrongSizePrivateKey:
      return "wrong size for private key";
    case MlDsaError::contextTooLong:
      return "context too long";
  }
  return "unknown ML-DSA error";
}

}  // namespace qorm2::crypto
