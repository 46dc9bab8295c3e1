// The one-time keys are wiped right after use.
#include "platform/crypto/fingerprint.h"

#include <sodium.h>

#include "platform/crypto/backends.h"
#include "platform/crypto/random.h"

namespace qorm2 {

Result<PieceFingerprints> PieceFingerprints::create() {
  // Checked here because of() calls libsodium with no check of its own and cannot report a
  // failure.
  if (!backends::sodiumReady()) return fail("libsodium initialisation failed");
  auto key = SecretBytes::tryAllocate(crypto_generichash_KEYBYTES);
  if (!key) return std::unexpected(key.error());
  if (auto s = randomFill(*key); !s) return std::unexpected(s.error());
  return PieceFingerprints(std::move(*key));
}

PieceFingerprints::Fingerprint PieceFingerprints::of(std::uint64_t index, ByteView piece) const {
  std::uint8_t at[8];
  // Little-endian whatever the host's byte order: index 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(index >> (8 * i));
  std::uint8_t oneTime[crypto_onetimeauth_KEYBYTES];
  // Within one object an index gives the same one-time key each time, so fingerprints from two
  // reads can be compared.
  crypto_generichash(oneTime, sizeof oneTime, at, sizeof at, key_.data(), key_.size());
  Fingerprint out{};
  crypto_onetimeauth(out.data(), piece.data(), piece.size(), oneTime);
  sodium_memzero(oneTime, sizeof oneTime);
  return out;
}

}  // namespace qorm2
