/*
 * Runs each cryptographic primitive on fixed inputs and compares the result with a stored answer.
 * Every check is a function without arguments that returns a bool, listed by name in one table;
 * runKnownAnswerTests walks the table and turns the first failure into an error carrying that
 * name. Short outputs are compared in full, while the large ML-KEM and ML-DSA outputs are reduced
 * to a SHA3-256 digest first.
 */
#include "diag/kat.h"

#include <array>
#include <string>
#include <string_view>

#include "crypto/keccak.h"
#include "crypto/mldsa87.h"
#include "crypto/mlkem1024.h"
#include "platform/bytes.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"

namespace qorm2 {

namespace {

// Accepts lowercase digits only and does not validate: an uppercase letter would give a wrong
// value, and an odd last digit is dropped. "3f" becomes 3 << 4 | 15 = 0x3f.
Bytes hex(std::string_view text) {
  Bytes out(text.size() / 2);
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

// The pinned signature digest in mldsaKat depends on every byte of this text, so changing it means
// pinning a new digest.
constexpr std::string_view knownAnswerMessage =
    "qorm2 known-answer message for ML-DSA-87 deterministic signing";

// The size test must come first, since this form of std::equal reads a.size() elements from b.
// Stopping at the first difference is fine, as the expected values are public constants.
bool same(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Status failed(std::string_view name) { return fail(std::string(name) + " known-answer test failed"); }

// draft-irtf-cfrg-xchacha-03, A.3.1.
bool xchachaKat() {
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string data =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // Sealing works in place: body views the bytes of data, which hold the plaintext before the call
  // and the ciphertext after it.
  MutableByteView body(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
  std::array<std::uint8_t, 16> tag{};
  if (!xchacha20poly1305Seal(key, nonce, aad, body, tag)) return false;
  return same(body, hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3"
                        "a82f4eda7e39"
                        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
                        "383565d3fff9"
                        "21f9664c97637da9768812f615c68b13b52e")) &&
         same(tag, hex("c0875924c1c7987947deafd8780acf49"));
}

// Wycheproof aes_gcm_test, tcId 91.
bool aesGcmKat() {
  const Bytes key = hex("92ace3e348cd821092cd921aa3546374299ab46209691bc28b8752d17f123c20");
  Bytes data = hex("00010203040506070809");
  std::array<std::uint8_t, 16> tag{};
  if (!aes256gcmSeal(key, hex("00112233445566778899aabb"), hex("00000000ffffffff"), data, tag)) return false;
  return same(data, hex("e27abdd2d2a53d2f136b")) && same(tag, hex("9a4a2579529301bcfb71c78d4060f52c"));
}

// RFC 5869, test case 1.
bool hkdfSha256Kat() {
  // 42 bytes need two expand blocks of 32 and 10, so the chaining and the counter are exercised
  // too.
  auto okm = hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  return okm &&
         same(*okm,
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// Wycheproof hkdf_sha384_test, tcId 20.
bool hkdfSha384Kat() {
  // Here 42 bytes are less than one 48-byte block, so this covers truncation of the first block.
  auto okm =
      hkdfSha384(hex("24a37db03dbcffbe9e28d582d0d8c60a"),
                 hex("4c3d3b4f5436418713fbe2fbc4d647095ce5d5392dcfffd20327187e14fb68360b94c5122203292d8b648a7"
                     "54ab70f6d3d61e0650f06d55c4b5762cba0231e27"),
                 hex("8cd9e7b786a74bd370bae434e31a559bdf75d65f"), 42);
  return okm &&
         same(*okm,
              hex("f96e579b4f583cce512cc410132c5b89054d952b0b6964ce8fb1d37808f43f8a7b8739a1c78c77771107"));
}

// Argon2id t=1, 1024 KiB, one lane, 16-byte salt (the libsodium path).
bool argon2idKat() {
  auto tag = argon2id(asBytes("password"), hex("0fcbe43a4a730a4ac6326f793beae681"), 1, 1024);
  return tag && same(*tag, hex("adb6d6ddc1cc1d10696588089885bdc4c1b33d0818436f76b25854c539df5671"));
}

// FIPS 202 over "abc".
bool sha3Kat() {
  std::array<std::uint8_t, 32> digest{};
  crypto::sha3_256(digest, asBytes("abc"));
  std::array<std::uint8_t, 32> xof{};
  crypto::shake256(xof, asBytes("abc"));
  return same(digest, hex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532")) &&
         same(xof, hex("483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"));
}

// Lets outputs of a kilobyte or more be checked against a 32-byte constant.
std::array<std::uint8_t, 32> sha3Of(ByteView data) {
  std::array<std::uint8_t, 32> digest{};
  crypto::sha3_256(digest, data);
  return digest;
}

// ACVP ML-KEM keyGen tcId 51 (digest of ek), then encapsulation to that key with
// a fixed m (digest of c ‖ K pinned from a run that passed every ACVP vector).
bool mlkemKat() {
  std::array<std::uint8_t, crypto::mlkem1024PublicKeyBytes> ek{};
  SecretBytes dk(crypto::mlkem1024PrivateKeyBytes);
  const Bytes d = hex("f3a706faf090c03db506863ab0b20bd8a1627956318e88c67eb875e8e7266009");
  const Bytes z = hex("35d2bc43dd1cc879f765bf2a0c5e297889dde910e57e2bb0eae417b90ab7a275");
  // Passing d and z in makes key generation repeatable; with random seeds no stored digest could
  // match.
  crypto::mlkem1024KeyGenInternal(
      std::span<const std::uint8_t, 32>(d), std::span<const std::uint8_t, 32>(z), ek,
      std::span<std::uint8_t, crypto::mlkem1024PrivateKeyBytes>(dk.data(), dk.size()));
  // Stops before encapsulation, whose result depends on this key.
  if (!same(sha3Of(ek), hex("9370fe5b05ddc92c939f62cbde4c0fea36f45cd20c5748cf3ac891a4c2604496")))
    return false;
  crypto::MlKem1024PublicKey key;
  if (!crypto::mlkem1024ParsePublicKey(key, ek)) return false;
  std::array<std::uint8_t, 32> m{};
  m.fill(0x5c);
  // Ciphertext and shared secret lie back to back in one buffer, so a single digest covers both.
  std::array<std::uint8_t, crypto::mlkem1024CiphertextBytes + crypto::mlkem1024SharedSecretBytes> out{};
  crypto::mlkem1024EncapsInternal(
      key, m,
      std::span<std::uint8_t, crypto::mlkem1024CiphertextBytes>(out.data(), crypto::mlkem1024CiphertextBytes),
      std::span<std::uint8_t, 32>(out.data() + crypto::mlkem1024CiphertextBytes, 32));
  return same(sha3Of(out), hex("666a3b0c5986cb0c614078060894630b0caea54b838ce03649a4f60dfcdf94ab"));
}

// ACVP ML-DSA keyGen tcId 51 (digest of pk), then a deterministic signature of
// a fixed message (digest pinned from a run that passed every ACVP vector).
bool mldsaKat() {
  std::array<std::uint8_t, crypto::mldsa87PublicKeyBytes> pk{};
  SecretBytes sk(crypto::mldsa87SecretKeyBytes);
  const Bytes seed = hex("a16f5b0796703e2d1a0140a35cbf36efabe70e752ba59b6a9a0e9c4b05302f73");
  crypto::mldsa87KeyGen(pk, std::span<std::uint8_t, crypto::mldsa87SecretKeyBytes>(sk.data(), sk.size()),
                        std::span<const std::uint8_t, 32>(seed));
  if (!same(sha3Of(pk), hex("9df39232077a88b3b36c0d4b37d2d369f942baaaa436cf5486a1f09d45d7ce0b")))
    return false;
  // This works only because signing is deterministic; a randomised signature would differ on each
  // run.
  auto signature = crypto::mldsa87Sign(sk, asBytes(knownAnswerMessage));
  return signature &&
         same(sha3Of(*signature), hex("46d51531d63b26d6241e0b62a7aaeb21a6a7955755e81add34faa9a11d098e3b"));
}

}  // namespace

Status runKnownAnswerTests() {
  struct Check {
    std::string_view name;
    bool (*run)();
  };
  // The order matters for the error message: SHA3/SHAKE comes before ML-KEM and ML-DSA, whose
  // checks use SHA3-256 digests, so a broken hash is reported under its own name.
  constexpr std::array checks{
      Check{"XChaCha20-Poly1305", xchachaKat}, Check{"AES-256-GCM", aesGcmKat},
      Check{"HKDF-SHA256", hkdfSha256Kat},     Check{"HKDF-SHA384", hkdfSha384Kat},
      Check{"Argon2id", argon2idKat},          Check{"SHA3-256/SHAKE256", sha3Kat},
      Check{"ML-KEM-1024", mlkemKat},          Check{"ML-DSA-87", mldsaKat},
  };
  for (const Check& check : checks) {
    // The first failure ends the run, so later checks are not executed and only one name is
    // reported.
    if (!check.run()) return failed(check.name);
  }
  return {};
}

}  // namespace qorm2
