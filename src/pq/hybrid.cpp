// Hybrid X25519 + ML-KEM-1024 key encapsulation and its HKDF-SHA384 combiner.
#include "pq/hybrid.h"

#include <algorithm>
#include <span>
#include <string>

#include "crypto/mlkem1024.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace qorm2 {

namespace {

Error mlkemError(crypto::MlKemError e) { return Error{std::string(crypto::mlkemErrorText(e))}; }

template <std::size_t N>
std::span<std::uint8_t, N> fixed(std::uint8_t* p) {
  return std::span<std::uint8_t, N>(p, N);
}
template <std::size_t N>
std::span<const std::uint8_t, N> fixedConst(const std::uint8_t* p) {
  return std::span<const std::uint8_t, N>(p, N);
}

}  // namespace

Result<Cnsa2KemKeys> cnsa2KeygenKEM() {
  Cnsa2KemKeys keys;
  keys.XSec = SecretBytes(x25519KeySize);
  if (auto s = randomFill(keys.XSec); !s) return std::unexpected(s.error());
  auto xPub = x25519Base(keys.XSec);
  if (!xPub) return std::unexpected(xPub.error());
  keys.XPub = std::move(*xPub);

  // d || z, drawn here because the ML-KEM code has no random source of its own.
  SecretBytes seed(crypto::mlkem1024KeyGenSeedBytes);
  if (auto s = randomFill(seed); !s) return std::unexpected(s.error());
  keys.MLPub.resize(crypto::mlkem1024PublicKeyBytes);
  keys.MLSec = SecretBytes(crypto::mlkem1024PrivateKeyBytes);
  crypto::mlkem1024KeyGen(fixedConst<crypto::mlkem1024KeyGenSeedBytes>(seed.data()),
                          fixed<crypto::mlkem1024PublicKeyBytes>(keys.MLPub.data()),
                          fixed<crypto::mlkem1024PrivateKeyBytes>(keys.MLSec.data()));
  return keys;  // the seed is wiped by its destructor
}

Result<Cnsa2Encapsulation> cnsa2EncapsHybrid(ByteView recipXPub, ByteView recipMLPub) {
  if (recipXPub.size() != x25519KeySize) return fail("invalid X25519 public key length");
  crypto::MlKem1024PublicKey mlPub;
  if (auto s = crypto::mlkem1024ParsePublicKey(mlPub, recipMLPub); !s) {
    return std::unexpected(wrap("invalid ML-KEM-1024 public key", mlkemError(s.error())));
  }

  // Declared in this order so that the destructors wipe ssPQ, then ssECDH, then ephSec.
  SecretBytes ephSec(x25519KeySize);
  if (auto s = randomFill(ephSec); !s) return std::unexpected(s.error());
  Cnsa2Encapsulation out;
  auto ephPub = x25519Base(ephSec);
  if (!ephPub) return std::unexpected(ephPub.error());
  out.EphPub = std::move(*ephPub);
  auto ssECDH = x25519(ephSec, recipXPub);  // refuses a low-order recipient point
  if (!ssECDH) return std::unexpected(ssECDH.error());

  // A failed draw of m ends the operation: no key leaves here without its full randomness.
  SecretBytes ssPQ(crypto::mlkem1024SharedSecretBytes);
  {
    SecretBytes m(crypto::mlkem1024EncapsSeedBytes);
    if (auto s = randomFill(m); !s) return std::unexpected(s.error());
    out.CtPQ.resize(crypto::mlkem1024CiphertextBytes);
    crypto::mlkem1024Encaps(mlPub, fixedConst<crypto::mlkem1024EncapsSeedBytes>(m.data()),
                            fixed<crypto::mlkem1024CiphertextBytes>(out.CtPQ.data()),
                            fixed<crypto::mlkem1024SharedSecretBytes>(ssPQ.data()));
  }

  auto key = deriveCnsa2HybridKey(ssPQ, *ssECDH, out.EphPub, recipXPub, out.CtPQ);
  if (!key) return std::unexpected(key.error());
  out.MasterKey = std::move(*key);
  return out;
}

Result<SecretBytes> cnsa2DecapsHybrid(ByteView recipXSec, ByteView recipMLSec, ByteView ephPub,
                                      ByteView ctPQ) {
  if (recipXSec.size() != x25519KeySize || ephPub.size() != x25519KeySize) {
    return fail("invalid X25519 key length");
  }
  // The recipient's public key is always recomputed, never taken from outside.
  auto recipXPub = x25519Base(recipXSec);
  if (!recipXPub) return std::unexpected(recipXPub.error());
  crypto::MlKem1024PrivateKey mlSec;  // wipes its secret parts on destruction
  if (auto s = crypto::mlkem1024ParsePrivateKey(mlSec, recipMLSec); !s) {
    return std::unexpected(wrap("invalid ML-KEM-1024 private key", mlkemError(s.error())));
  }
  auto ssECDH = x25519(recipXSec, ephPub);  // refuses a low-order ephemeral point
  if (!ssECDH) return std::unexpected(ssECDH.error());
  SecretBytes ssPQ(crypto::mlkem1024SharedSecretBytes);
  if (auto s = crypto::mlkem1024Decaps(mlSec, ctPQ, fixed<crypto::mlkem1024SharedSecretBytes>(ssPQ.data()));
      !s) {
    return std::unexpected(mlkemError(s.error()));
  }
  return deriveCnsa2HybridKey(ssPQ, *ssECDH, ephPub, *recipXPub, ctPQ);
}

Result<SecretBytes> deriveCnsa2HybridKey(ByteView ssPQ, ByteView ssECDH, ByteView ephPub, ByteView recipXPub,
                                         ByteView ctPQ) {
  // The post-quantum secret first; both X25519 public keys bound in; the ciphertext
  // bound through the salt. No length fields: every use has four 32-byte parts.
  SecretBytes combined(ssPQ.size() + ssECDH.size() + ephPub.size() + recipXPub.size());
  std::uint8_t* p = combined.data();
  for (ByteView part : {ssPQ, ssECDH, ephPub, recipXPub}) {
    if (!part.empty()) p = std::copy(part.begin(), part.end(), p);
  }
  const auto ctHash = sha384(ctPQ);
  auto key = hkdfSha384(combined, ctHash, asBytes(cnsa2HybridInfo), cnsa2HybridKeySize);
  if (!key) return std::unexpected(key.error());
  if (key->size() != cnsa2HybridKeySize) return fail("hkdf-sha384 returned a short key");
  return std::move(*key);
}

}  // namespace qorm2
