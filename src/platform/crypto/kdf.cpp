// Argon2id goes to libsodium for 16-byte salts and to libargon2 for the others;
// HKDF to the program's own SHA-2, so the coprocessor's key combiner loads and sets
// up no library. Derived keys live in self-wiping buffers from the start.
#include "platform/crypto/kdf.h"

#include <argon2.h>
#include <sodium.h>

#include <cerrno>
#include <string>

#include "crypto/sha2.h"
#include "platform/crypto/backends.h"

namespace qorm2 {
namespace {

using backends::sodiumReady;

using HkdfFn = bool (*)(std::span<std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                        std::span<const std::uint8_t>) noexcept;

Result<SecretBytes> hkdf(HkdfFn derive, std::size_t hashLen, ByteView ikm, ByteView salt, ByteView info,
                         std::size_t length) {
  if (length == 0 || length > 255 * hashLen) {
    return fail("hkdf output length out of range (1 to " + std::to_string(255 * hashLen) + " bytes)");
  }
  auto out = SecretBytes::tryAllocate(length);
  if (!out) return std::unexpected(out.error());
  if (!derive(out->span(), ikm, salt, info)) return fail("hkdf derivation failed");
  return out;
}

}  // namespace

Result<SecretBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf(crypto::hkdfSha256, crypto::Sha256::digestSize, ikm, salt, info, length);
}

Result<SecretBytes> hkdfSha384(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf(crypto::hkdfSha384, crypto::Sha384::digestSize, ikm, salt, info, length);
}

Status argon2idAffordable(std::uint32_t opsLimit, std::uint32_t memKiB, std::uint64_t availableBytes) {
  if (memKiB < argon2MinMemKiB || memKiB > argon2MaxMemKiB || opsLimit < 1 || opsLimit > argon2MaxOps) return {};
  if (availableBytes != 0 && std::uint64_t{memKiB} * 1024 > availableBytes) {
    return fail("argon2id memory cost of " + std::to_string(memKiB) +
                " KiB is more than this machine has available (" + std::to_string(availableBytes / 1024) + " KiB)");
  }
  if (std::uint64_t{memKiB} * opsLimit > argon2MaxWorkKiB) {
    return fail("argon2id costs of " + std::to_string(memKiB) + " KiB x " + std::to_string(opsLimit) +
                " passes would take too long (at most " + std::to_string(argon2MaxWorkKiB) + " KiB x passes)");
  }
  return {};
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

}  // namespace qorm2
