// ML-KEM-1024: K-PKE and the KEM built on it, with the input checks of FIPS 203, Section 7.
// Constant time: no branch, table index or division depends on a secret. Decapsulation always runs
// the re-encryption and J(z || c), compares all ciphertext bytes with a mask and selects the result with
// it. Intermediate secrets (seeds, s, e, r, e1, e2, m, K, the re-encryption) sit in one workspace per
// function, wiped on its single return path.
//
// References:
//   FIPS 203, Module-Lattice-Based Key-Encapsulation Mechanism Standard (2024):
//     Algorithm 13 (K-PKE.KeyGen), 14 (K-PKE.Encrypt), 15 (K-PKE.Decrypt), 16 (ML-KEM.KeyGen_internal),
//     17 (ML-KEM.Encaps_internal), 18 (ML-KEM.Decaps_internal), 19-21 (the external functions),
//     Section 4.1 (G = SHA3-512, H = SHA3-256, J = SHAKE256), Section 7.2 and 7.3 (input checking).
#include "crypto/mlkem1024.h"

#include <cstring>

#include "crypto/ct.h"
#include "crypto/keccak.h"
#include "crypto/mlkem_packing.h"

namespace qorm2::crypto {
namespace {

using namespace mlkem;

using Bytes32 = std::span<const std::uint8_t, 32>;

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(std::span<const std::uint8_t> s, std::size_t offset) {
  return s.subspan(offset).first<N>();
}
template <std::size_t N>
std::span<std::uint8_t, N> fixed(std::span<std::uint8_t> s, std::size_t offset) {
  return s.subspan(offset).first<N>();
}

// FIPS 203, Algorithm 13 (K-PKE.KeyGen): ek = ByteEncode_12(t) || rho, dkPke = ByteEncode_12(s).
void kpkeKeyGen(Bytes32 d, std::span<std::uint8_t, ekBytes> ek,
                std::span<std::uint8_t, polyVecBytes> dkPke) noexcept {
  struct {
    std::uint8_t rhoSigma[2 * symBytes];
    PolyVec s, e, t;
    PolyVecMulCache sCache;
  } w;
  Matrix a;

  // Step 1: (rho, sigma) = G(d || k).
  Sha3_512 g;
  const std::uint8_t rank = k;
  g.absorb(d);
  g.absorb(std::span(&rank, 1));
  g.squeeze(w.rhoSigma);
  const std::span<const std::uint8_t, symBytes> rho(w.rhoSigma, symBytes);
  const std::span<const std::uint8_t, symBytes> sigma(w.rhoSigma + symBytes, symBytes);
  ctDeclassify(rho.data(), rho.size());  // rho is published in ek

  genMatrix(a, rho, false);                                                                    // steps 3-7
  for (int i = 0; i < k; ++i) sampleCbdEta2(w.s[i], sigma, static_cast<std::uint8_t>(i));      // steps 8-11
  for (int i = 0; i < k; ++i) sampleCbdEta2(w.e[i], sigma, static_cast<std::uint8_t>(k + i));  // steps 12-15
  for (int i = 0; i < k; ++i) {                                                                // steps 16-17
    ntt(w.s[i]);
    ntt(w.e[i]);
    polyMulCacheCompute(w.sCache[i], w.s[i]);
  }
  for (int i = 0; i < k; ++i) {  // step 18: t = A s + e
    polyVecBasemulAcc(w.t[i], a[i], w.s, w.sCache);
    polyToMont(w.t[i]);
    polyAdd(w.t[i], w.t[i], w.e[i]);
  }
  for (int i = 0; i < k; ++i) {  // steps 19-20
    polyToBytes(fixed<polyBytes>(std::span<std::uint8_t>(ek), i * polyBytes), w.t[i]);
    polyToBytes(fixed<polyBytes>(std::span<std::uint8_t>(dkPke), i * polyBytes), w.s[i]);
  }
  std::memcpy(ek.data() + polyVecBytes, rho.data(), symBytes);
  ctWipeObject(w);
}

// FIPS 203, Algorithm 14 (K-PKE.Encrypt) with t and A^T already decoded and expanded.
void kpkeEncrypt(const MlKem1024PublicKey& key, Bytes32 m, Bytes32 r,
                 std::span<std::uint8_t, ctBytes> c) noexcept {
  struct {
    PolyVec y, e1, u;
    PolyVecMulCache yCache;
    Poly e2, mu, v;
  } w;
  for (int i = 0; i < k; ++i) sampleCbdEta2(w.y[i], r, static_cast<std::uint8_t>(i));       // steps 9-12
  for (int i = 0; i < k; ++i) sampleCbdEta2(w.e1[i], r, static_cast<std::uint8_t>(k + i));  // steps 13-16
  sampleCbdEta2(w.e2, r, static_cast<std::uint8_t>(2 * k));                                 // step 17
  for (int i = 0; i < k; ++i) {                                                             // step 18
    ntt(w.y[i]);
    polyMulCacheCompute(w.yCache[i], w.y[i]);
  }
  for (int i = 0; i < k; ++i) {  // step 19: u = NTT^-1(A^T y) + e1
    polyVecBasemulAcc(w.u[i], key.aTransposed[i], w.y, w.yCache);
    invNttToMont(w.u[i]);
    polyAdd(w.u[i], w.u[i], w.e1[i]);
  }
  polyFromMsg(w.mu, m);                             // step 20
  polyVecBasemulAcc(w.v, key.tHat, w.y, w.yCache);  // step 21: v = NTT^-1(t^T y) + e2 + mu
  invNttToMont(w.v);
  polyAdd(w.v, w.v, w.e2);
  polyAdd(w.v, w.v, w.mu);
  for (int i = 0; i < k; ++i) {  // step 22
    polyCompressDu(fixed<polyCompressedDuBytes>(std::span<std::uint8_t>(c), i * polyCompressedDuBytes),
                   w.u[i]);
  }
  polyCompressDv(fixed<polyCompressedDvBytes>(std::span<std::uint8_t>(c), k * polyCompressedDuBytes),
                 w.v);  // step 23
  ctWipeObject(w);
}

// FIPS 203, Algorithm 15 (K-PKE.Decrypt): m = ByteEncode_1(Compress_1(v' - NTT^-1(s^T NTT(u')))).
void kpkeDecrypt(const PolyVec& sHat, std::span<const std::uint8_t, ctBytes> c,
                 std::span<std::uint8_t, symBytes> m) noexcept {
  struct {
    Poly w;
  } w;
  PolyVec u;  // decoded from the public ciphertext
  PolyVecMulCache uCache;
  Poly v;
  for (int i = 0; i < k; ++i) {  // steps 3 and 6 (NTT of u')
    polyDecompressDu(
        u[i], fixed<polyCompressedDuBytes>(std::span<const std::uint8_t>(c), i * polyCompressedDuBytes));
    ntt(u[i]);
    polyMulCacheCompute(uCache[i], u[i]);
  }
  polyDecompressDv(v, fixed<polyCompressedDvBytes>(std::span<const std::uint8_t>(c),
                                                   k * polyCompressedDuBytes));  // step 4
  polyVecBasemulAcc(w.w, sHat, u, uCache);                                       // step 6
  invNttToMont(w.w);
  polySub(w.w, v, w.w);
  polyToMsg(m, w.w);  // step 7
  ctWipeObject(w);
}

// G(m || h) = SHA3-512 (FIPS 203, Section 4.1): K is the first half, r the second.
void hashG(std::span<std::uint8_t, 64> out, Bytes32 m, Bytes32 h) noexcept {
  Sha3_512 g;
  g.absorb(m);
  g.absorb(h);
  g.squeeze(out);
}

}  // namespace

std::string_view mlkemErrorText(MlKemError e) noexcept {
  switch (e) {
    case MlKemError::wrongSizePublicKey:
      return "wrong size for public key";
    case MlKemError::invalidPublicKey:
      return "invalid public key";
    case MlKemError::wrongSizePrivateKey:
      return "wrong size for private key";
    case MlKemError::invalidPrivateKey:
      return "invalid private key";
    case MlKemError::wrongSizeCiphertext:
      return "wrong size for ciphertext";
  }
  return "invalid ML-KEM input";
}

MlKem1024PrivateKey::~MlKem1024PrivateKey() {
  ctWipeObject(sHat);
  ctWipeObject(z);
}

// FIPS 203, Algorithm 16 (ML-KEM.KeyGen_internal): dk = dkPke || ek || H(ek) || z.
void mlkem1024KeyGenInternal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                             std::span<std::uint8_t, mlkem1024PublicKeyBytes> ek,
                             std::span<std::uint8_t, mlkem1024PrivateKeyBytes> dk) noexcept {
  kpkeKeyGen(d, ek, dk.first<polyVecBytes>());
  std::memcpy(dk.data() + polyVecBytes, ek.data(), ekBytes);
  sha3_256(dk.subspan<polyVecBytes + ekBytes, symBytes>(), ek);
  std::memcpy(dk.data() + polyVecBytes + ekBytes + symBytes, z.data(), symBytes);
}

// FIPS 203, Algorithm 19 (ML-KEM.KeyGen) with d and z supplied by the caller.
void mlkem1024KeyGen(std::span<const std::uint8_t, mlkem1024KeyGenSeedBytes> random,
                     std::span<std::uint8_t, mlkem1024PublicKeyBytes> ek,
                     std::span<std::uint8_t, mlkem1024PrivateKeyBytes> dk) noexcept {
  mlkem1024KeyGenInternal(random.first<32>(), random.last<32>(), ek, dk);
}

// FIPS 203, Section 7.2: the modulus check is ByteDecode_12 noticing a value >= q.
MlKemStatus mlkem1024ParsePublicKey(MlKem1024PublicKey& key, std::span<const std::uint8_t> ek) noexcept {
  if (ek.size() != ekBytes) return std::unexpected(MlKemError::wrongSizePublicKey);
  bool reduced = true;
  for (int i = 0; i < k; ++i) reduced &= polyFromBytes(key.tHat[i], fixed<polyBytes>(ek, i * polyBytes));
  if (!reduced) return std::unexpected(MlKemError::invalidPublicKey);
  genMatrix(key.aTransposed, fixed<symBytes>(ek, polyVecBytes), true);  // Algorithm 14, steps 4-8
  sha3_256(key.hashEk, ek);
  return {};
}

// FIPS 203, Section 7.3: the hash check compares the stored H(ek) with SHA3-256 of the embedded ek.
MlKemStatus mlkem1024ParsePrivateKey(MlKem1024PrivateKey& key, std::span<const std::uint8_t> dk) noexcept {
  if (dk.size() != dkBytes) return std::unexpected(MlKemError::wrongSizePrivateKey);
  const auto ek = fixed<ekBytes>(dk, polyVecBytes);
  const auto storedHash = fixed<symBytes>(dk, polyVecBytes + ekBytes);
  ctDeclassify(ek.data(), ek.size() + storedHash.size());  // the embedded ek and its hash are public
  std::array<std::uint8_t, symBytes> hash;
  sha3_256(hash, ek);
  if (!ctMemEqual(hash, storedHash)) return std::unexpected(MlKemError::invalidPrivateKey);

  for (int i = 0; i < k; ++i) {
    polyFromBytes(key.sHat[i], fixed<polyBytes>(dk, i * polyBytes));
    polyFromBytes(key.publicKey.tHat[i], fixed<polyBytes>(ek, i * polyBytes));
  }
  genMatrix(key.publicKey.aTransposed, fixed<symBytes>(ek, polyVecBytes), true);
  key.publicKey.hashEk = hash;
  std::memcpy(key.z.data(), dk.data() + polyVecBytes + ekBytes + symBytes, symBytes);
  return {};
}

// FIPS 203, Algorithm 17 (ML-KEM.Encaps_internal): (K, r) = G(m || H(ek)), c = K-PKE.Encrypt(ek, m, r).
void mlkem1024EncapsInternal(const MlKem1024PublicKey& key, std::span<const std::uint8_t, 32> m,
                             std::span<std::uint8_t, mlkem1024CiphertextBytes> c,
                             std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept {
  std::uint8_t kr[2 * symBytes];
  hashG(kr, m, key.hashEk);
  kpkeEncrypt(key, m, std::span<const std::uint8_t, symBytes>(kr + symBytes, symBytes), c);
  std::memcpy(sharedKey.data(), kr, symBytes);
  ctWipe(kr, sizeof kr);
}

// FIPS 203, Algorithm 20 (ML-KEM.Encaps) with m supplied by the caller.
void mlkem1024Encaps(const MlKem1024PublicKey& key,
                     std::span<const std::uint8_t, mlkem1024EncapsSeedBytes> random,
                     std::span<std::uint8_t, mlkem1024CiphertextBytes> c,
                     std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept {
  mlkem1024EncapsInternal(key, random, c, sharedKey);
}

MlKemStatus mlkem1024Encaps(std::span<const std::uint8_t> ek,
                            std::span<const std::uint8_t, mlkem1024EncapsSeedBytes> random,
                            std::span<std::uint8_t, mlkem1024CiphertextBytes> c,
                            std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept {
  MlKem1024PublicKey key;
  if (auto parsed = mlkem1024ParsePublicKey(key, ek); !parsed) return parsed;
  mlkem1024EncapsInternal(key, random, c, sharedKey);
  return {};
}

// FIPS 203, Algorithm 18 (ML-KEM.Decaps_internal): re-encrypt m' and keep K' only when the ciphertexts
// match, else return K-bar = J(z || c). Both candidates are always computed.
MlKemStatus mlkem1024Decaps(const MlKem1024PrivateKey& key, std::span<const std::uint8_t> c,
                            std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept {
  if (c.size() != ctBytes) return std::unexpected(MlKemError::wrongSizeCiphertext);
  const std::span<const std::uint8_t, ctBytes> ct(c.data(), ctBytes);
  struct {
    std::uint8_t m[symBytes];
    std::uint8_t kr[2 * symBytes];
    std::uint8_t kBar[symBytes];
    std::uint8_t cPrime[ctBytes];
  } w;
  kpkeDecrypt(key.sHat, ct, w.m);          // step 5
  hashG(w.kr, w.m, key.publicKey.hashEk);  // step 6
  Shake256 j;                              // step 7: K-bar = J(z || c)
  j.absorb(key.z);
  j.absorb(ct);
  j.squeeze(w.kBar);
  kpkeEncrypt(key.publicKey, w.m, std::span<const std::uint8_t, symBytes>(w.kr + symBytes, symBytes),
              w.cPrime);                                   // step 8
  const std::uint8_t same = ctMemEqualMask(ct, w.cPrime);  // steps 9-11, as a mask
  ctSelect(sharedKey, std::span<const std::uint8_t>(w.kr, symBytes), w.kBar, same);
  ctWipeObject(w);
  return {};
}

MlKemStatus mlkem1024Decaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> c,
                            std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept {
  MlKem1024PrivateKey key;
  MlKemStatus status = mlkem1024ParsePrivateKey(key, dk);
  if (status) status = mlkem1024Decaps(key, c, sharedKey);
  return status;  // key wipes its secrets as it goes out of scope
}

}  // namespace qorm2::crypto
