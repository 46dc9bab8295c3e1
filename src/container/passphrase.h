// Keys derived from a passphrase with Argon2id, and the record that describes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "container/container.h"

namespace qorm2 {

inline constexpr std::uint32_t defaultOps = 2;
inline constexpr std::uint32_t defaultMemKiB = 65536;
inline constexpr std::uint64_t defaultMemByte = 67108864;
inline constexpr std::size_t passphraseSaltSize = 16;

// PassphraseKey is a freshly derived master key and the base64 of its salt.
struct PassphraseKey {
  SecretBytes key;
  std::string saltB64;
};

// passphraseRecord is the record that sealQorm2Mode copies into a container:
// "ARGON2ID13", the salt, 2 passes, 67108864 bytes. It views key.saltB64.
PassphraseRecord passphraseRecord(const PassphraseKey& key);

// newPassphraseKey draws a fresh 16-byte salt and derives the key with the
// default costs (t = 2, 64 MiB, one lane). Fails with the random source's or
// Argon2id's error.
[[nodiscard]] Result<PassphraseKey> newPassphraseKey(std::string_view passphrase);

// passphraseKeyFor derives the key for a container's kdf_* fields: t is
// "kdf_opslimit" (2 when 0), memory is "kdf_memlimit" / 1024 KiB (64 MiB when
// that is 0). A salt that is not base64 fails with the decoder's error; costs
// outside Argon2id's range fail with its error, and costs in range but beyond
// this machine's means (memory above what is available now, memory x passes
// above 4 GiB) with argon2idAffordable's.
[[nodiscard]] Result<SecretBytes> passphraseKeyFor(std::string_view passphrase,
                                                   const Qorm2Container& container);

}  // namespace qorm2
