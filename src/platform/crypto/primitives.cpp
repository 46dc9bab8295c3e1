// The AEADs, KDFs, hashes and X25519, on OpenSSL libcrypto 3 and libsodium (with
// libargon2 for Argon2id salts that libsodium does not take). Every derived subkey
// and context holding key material is wiped before these functions return.
#include "platform/crypto/primitives.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qorm2 {
namespace {

// libsodium must be initialised once before use; sodium_init is safe to call again.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The cipher and KDF objects are fetched once per process: an implicit fetch on
// every call costs a provider lookup and a lock.
const EVP_CIPHER* chachaPolyCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
const EVP_CIPHER* aesGcmCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}
EVP_KDF* hkdfKdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* sha384Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return md;
}

// openSslError names the failed step and the library's first queued reason.
Error openSslError(const char* step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = step;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  return Error{std::move(text)};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP update calls take an int length; larger inputs go through in pieces.
constexpr std::size_t updatePiece = std::size_t{1} << 30;

bool feedAad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t at = 0; at < aad.size(); at += updatePiece) {
    int n = static_cast<int>(std::min(updatePiece, aad.size() - at));
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &outLen, aad.data() + at, n) != 1) return false;
  }
  return true;
}

bool transformInPlace(EVP_CIPHER_CTX* ctx, MutableByteView data) {
  for (std::size_t at = 0; at < data.size(); at += updatePiece) {
    int n = static_cast<int>(std::min(updatePiece, data.size() - at));
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, data.data() + at, &outLen, data.data() + at, n) != 1 || outLen != n)
      return false;
  }
  return true;
}

// aeadSeal runs a 12-byte-nonce AEAD (ChaCha20-Poly1305 or AES-256-GCM) in place.
Status aeadSeal(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* nonce12, ByteView aad,
                MutableByteView data, std::span<std::uint8_t, aeadTagSize> tag) {
  if (cipher == nullptr) return std::unexpected(openSslError("cipher unavailable"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openSslError("cipher context allocation failed"));
  int finalLen = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce12, nullptr) != 1 || !feedAad(ctx.get(), aad) ||
      !transformInPlace(ctx.get(), data) || EVP_EncryptFinal_ex(ctx.get(), nullptr, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aeadTagSize), tag.data()) != 1) {
    // Half-encrypted data must not pass for anything: wipe it with the tag.
    zeroBytes(data);
    zeroBytes(tag);
    return std::unexpected(openSslError("encryption failed"));
  }
  return {};
}

Status authenticationFailed(MutableByteView data) {
  zeroBytes(data);
  ERR_clear_error();
  return fail("authentication failed");
}

// aeadOpen decrypts in place, then checks the tag; on a mismatch the decrypted bytes are wiped.
Status aeadOpen(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* nonce12, ByteView aad,
                MutableByteView data, ByteView tag) {
  if (cipher == nullptr || tag.size() != aeadTagSize) return authenticationFailed(data);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return authenticationFailed(data);
  std::uint8_t tagCopy[aeadTagSize];
  std::copy(tag.begin(), tag.end(), tagCopy);
  int finalLen = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce12, nullptr) != 1 || !feedAad(ctx.get(), aad) ||
      !transformInPlace(ctx.get(), data) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aeadTagSize), tagCopy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &finalLen) != 1) {
    return authenticationFailed(data);
  }
  return {};
}

// xchachaSubkeyNonce derives the ChaCha20-Poly1305 key and 12-byte nonce for an
// XChaCha20 nonce: HChaCha20(key, nonce[0..16)) and 0x00000000 || nonce[16..24).
void xchachaSubkeyNonce(ByteView key, ByteView nonce, std::uint8_t subkey[32], std::uint8_t nonce12[12]) {
  crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
  std::fill(nonce12, nonce12 + 4, std::uint8_t{0});
  std::copy(nonce.begin() + 16, nonce.end(), nonce12 + 4);
}

Result<SecretBytes> hkdf(const EVP_MD* md, const char* digestName, ByteView ikm, ByteView salt, ByteView info,
                         std::size_t length) {
  EVP_KDF* kdf = hkdfKdf();
  if (kdf == nullptr || md == nullptr) return std::unexpected(openSslError("HKDF unavailable"));
  const std::size_t hashLen = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (length == 0 || length > 255 * hashLen) {
    return fail("hkdf output length out of range (1 to " + std::to_string(255 * hashLen) + " bytes)");
  }
  auto out = SecretBytes::tryAllocate(length);
  if (!out) return std::unexpected(out.error());

  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return std::unexpected(openSslError("HKDF context allocation failed"));
  // OpenSSL wants non-null pointers even for empty strings.
  static std::uint8_t emptyByte = 0;
  auto ptr = [](ByteView v) { return v.empty() ? &emptyByte : const_cast<std::uint8_t*>(v.data()); };
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
  // An absent salt is HashLen zero bytes, which is also what an empty salt means.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out->data(), out->size(), params);
  EVP_KDF_CTX_free(ctx);  // cleanses the key copy inside
  if (ok != 1) return std::unexpected(openSslError("HKDF derivation failed"));
  return out;
}

}  // namespace

Status xchacha20poly1305Seal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                             std::span<std::uint8_t, aeadTagSize> tag) {
  if (key.size() != xchachaKeySize) return fail("xchacha20poly1305: key must be 32 bytes");
  if (nonce.size() != xchachaNonceSize) return fail("xchacha20poly1305: nonce must be 24 bytes");
  if (!sodiumReady()) return fail("libsodium initialisation failed");
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  xchachaSubkeyNonce(key, nonce, subkey, nonce12);
  Status status = aeadSeal(chachaPolyCipher(), subkey, nonce12, aad, data, tag);
  zeroBytes(subkey);
  return status;
}

Status xchacha20poly1305Open(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  if (key.size() != xchachaKeySize || nonce.size() != xchachaNonceSize || !sodiumReady()) {
    return authenticationFailed(data);
  }
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  xchachaSubkeyNonce(key, nonce, subkey, nonce12);
  Status status = aeadOpen(chachaPolyCipher(), subkey, nonce12, aad, data, tag);
  zeroBytes(subkey);
  return status;
}

Status aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                     std::span<std::uint8_t, aeadTagSize> tag) {
  if (key.size() != aesGcmKeySize) return fail("aes-256-gcm: key must be 32 bytes");
  if (nonce.size() != aesGcmNonceSize) return fail("aes-256-gcm: nonce must be 12 bytes");
  return aeadSeal(aesGcmCipher(), key.data(), nonce.data(), aad, data, tag);
}

Status aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  if (key.size() != aesGcmKeySize || nonce.size() != aesGcmNonceSize) return authenticationFailed(data);
  return aeadOpen(aesGcmCipher(), key.data(), nonce.data(), aad, data, tag);
}

void hchacha20(std::span<std::uint8_t, 32> out, ByteView key32, ByteView nonce16) {
  if (key32.size() != 32 || nonce16.size() != 16 || !sodiumReady()) {
    zeroBytes(out);
    return;
  }
  crypto_core_hchacha20(out.data(), nonce16.data(), key32.data(), nullptr);
}

Result<SecretBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf(sha256Md(), "SHA256", ikm, salt, info, length);
}

Result<SecretBytes> hkdfSha384(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf(sha384Md(), "SHA384", ikm, salt, info, length);
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  sodiumReady();
  crypto_hash_sha256(out.data(), data.data(), data.size());  // cannot fail
  return out;
}

std::array<std::uint8_t, 48> sha384(ByteView data) {
  std::array<std::uint8_t, 48> out{};
  // SHA-384 is part of OpenSSL's default provider; without it the library itself is
  // broken and there is no sound way to carry on.
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha384Md(), nullptr) != 1) std::abort();
  return out;
}

Result<SecretBytes> argon2id(ByteView password, ByteView salt, std::uint32_t opsLimit, std::uint32_t memKiB,
                             std::size_t outLength) {
  // Limits first: nothing is allocated for costs that were read from a file.
  if (salt.size() < argon2MinSaltBytes) return fail("argon2id salt must be at least 8 bytes");
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) return fail("argon2id salt is too long");
  if (memKiB < argon2MinMemKiB || memKiB > argon2MaxMemKiB) {
    return fail("argon2id memory cost out of range (8 KiB to 4194304 KiB)");
  }
  if (opsLimit < 1 || opsLimit > argon2MaxOps) return fail("argon2id time cost out of range (1 to 64)");
  if (outLength < ARGON2_MIN_OUTLEN || outLength > 1024) {
    return fail("argon2id output length out of range (4 to 1024 bytes)");
  }
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return fail("argon2id password is too long");

  auto out = SecretBytes::tryAllocate(outLength);
  if (!out) return std::unexpected(out.error());
  static const char emptyPassword = 0;
  const char* pwd = password.empty() ? &emptyPassword : reinterpret_cast<const char*>(password.data());

  // libsodium's crypto_pwhash is Argon2id v1.3 with one lane, but it insists on a
  // 16-byte salt and at least 16 bytes of output; everything else goes to libargon2.
  if (salt.size() == crypto_pwhash_SALTBYTES && outLength >= crypto_pwhash_BYTES_MIN && sodiumReady()) {
    errno = 0;
    if (crypto_pwhash(out->data(), out->size(), pwd, password.size(), salt.data(), opsLimit,
                      static_cast<std::size_t>(memKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      if (errno == ENOMEM) return fail("argon2id: cannot allocate " + std::to_string(memKiB) + " KiB");
      return fail("argon2id derivation failed");
    }
    return out;
  }
  int rc = argon2id_hash_raw(opsLimit, memKiB, 1, pwd, password.size(), salt.data(), salt.size(), out->data(),
                             out->size());
  if (rc != ARGON2_OK) {
    out->wipe();
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) {
      return fail("argon2id: cannot allocate " + std::to_string(memKiB) + " KiB");
    }
    return fail(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

Result<SecretBytes> x25519(ByteView scalar32, ByteView point32) {
  if (scalar32.size() != crypto_scalarmult_SCALARBYTES || point32.size() != crypto_scalarmult_BYTES) {
    return fail("x25519: scalar and point must be 32 bytes");
  }
  if (!sodiumReady()) return fail("libsodium initialisation failed");
  SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium refuses low-order points and any all-zero result.
  if (crypto_scalarmult(shared.data(), scalar32.data(), point32.data()) != 0) {
    return fail("bad X25519 remote ECDH input: low order point");
  }
  return shared;
}

Result<Bytes> x25519Base(ByteView scalar32) {
  if (scalar32.size() != crypto_scalarmult_SCALARBYTES) return fail("x25519: scalar must be 32 bytes");
  if (!sodiumReady()) return fail("libsodium initialisation failed");
  Bytes pub(crypto_scalarmult_BYTES);
  if (crypto_scalarmult_base(pub.data(), scalar32.data()) != 0) return fail("x25519: invalid scalar");
  return pub;
}

bool ctEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// aesHardwareName says which AES code path OpenSSL's x86 dispatch picks: it uses
// AES-NI when CPUID reports it unless OPENSSL_ia32cap masks it off, and from 3.1
// on an AVX-512 VAES + VPCLMULQDQ path for GCM.
std::string aesHardwareName() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return "software AES";
  std::uint64_t cap = (static_cast<std::uint64_t>(ecx) << 32) | edx;
  if (const char* env = std::getenv("OPENSSL_ia32cap"); env != nullptr && *env != '\0') {
    // The same rule OpenSSL applies to the first word: "~mask" clears bits, a plain value replaces them.
    if (env[0] == '~') {
      cap &= ~std::strtoull(env + 1, nullptr, 0);
    } else {
      cap = std::strtoull(env, nullptr, 0);
    }
  }
  const bool aesni = ((cap >> 57) & 1) != 0;
  if (!aesni) return "software AES";
  std::string name = "AES-NI";
  unsigned eax7 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
  const bool vaesCpu = __get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7) != 0 && ((ebx7 >> 16) & 1) != 0 &&
                       ((ecx7 >> 9) & 1) != 0 && ((ecx7 >> 10) & 1) != 0;
  if (vaesCpu && OpenSSL_version_num() >= 0x30100000UL) name += ", VAES-AVX512";
  return name;
#else
  return "hardware support unknown";
#endif
}

}  // namespace

Result<std::string> aesImplementationName() {
  const EVP_CIPHER* cipher = aesGcmCipher();
  if (cipher == nullptr) return std::unexpected(openSslError("AES-256-GCM unavailable"));
  const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(cipher);
  const char* providerName = provider != nullptr ? OSSL_PROVIDER_get0_name(provider) : "unknown";
  return std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + " (provider " + providerName +
         ", " + aesHardwareName() + ")";
}

}  // namespace qorm2
