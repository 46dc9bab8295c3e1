#include "container/passphrase.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"
#include "platform/memory.h"
#include "platform/text/base64.h"

namespace qorm2 {

Result<PassphraseKey> newPassphraseKey(std::string_view passphrase) {
  std::array<std::uint8_t, passphraseSaltSize> salt{};
  if (auto s = randomFill(salt); !s) return std::unexpected(s.error());
  auto key = argon2id(asBytes(passphrase), salt, defaultOps, defaultMemKiB);
  if (!key) return std::unexpected(key.error());
  return PassphraseKey{std::move(*key), base64Encode(salt)};
}

PassphraseRecord passphraseRecord(const PassphraseKey& key) {
  return {"ARGON2ID13", key.saltB64, defaultOps, defaultMemByte};
}

Result<SecretBytes> passphraseKeyFor(std::string_view passphrase, const Qorm2Container& container) {
  auto salt = base64Decode(container.KDFSaltB64);
  if (!salt) return std::unexpected(salt.error());
  const std::uint32_t ops = container.KDFOpsLimit == 0 ? defaultOps : container.KDFOpsLimit;
  std::uint64_t memKiB = container.KDFMemLimit / 1024;
  if (memKiB == 0) memKiB = defaultMemKiB;
  // Anything past 32 bits of KiB is far beyond the Argon2id ceiling, which refuses it.
  memKiB = std::min<std::uint64_t>(memKiB, std::numeric_limits<std::uint32_t>::max());
  // Costs in range are still held to this machine: a file must not be able to
  // take all its memory or minutes of its time before authentication fails.
  if (auto s = argon2idAffordable(ops, static_cast<std::uint32_t>(memKiB), availableMemoryBytes()); !s) {
    return std::unexpected(s.error());
  }
  return argon2id(asBytes(passphrase), *salt, ops, static_cast<std::uint32_t>(memKiB));
}

}  // namespace qorm2
