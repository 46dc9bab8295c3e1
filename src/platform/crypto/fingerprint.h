// Telling whether a file read a second time still holds what the first read saw.
#pragma once

#include <array>
#include <cstdint>

#include "platform/bytes.h"

namespace qorm2 {

// PieceFingerprints gives each piece of a text a 16-byte fingerprint: a
// Poly1305 tag under a one-time key that BLAKE2b derives from the piece's index
// and a key drawn for this object alone. Nobody who never sees the fingerprints
// can change a piece and keep its fingerprint, so a piece whose fingerprint
// matches the first read's is the piece that read saw.
class PieceFingerprints {
 public:
  using Fingerprint = std::array<std::uint8_t, 16>;

  // create draws the key; it fails with the random source's error.
  [[nodiscard]] static Result<PieceFingerprints> create();
  // of is piece `index`'s fingerprint. It cannot fail.
  Fingerprint of(std::uint64_t index, ByteView piece) const;

 private:
  explicit PieceFingerprints(SecretBytes key) noexcept : key_(std::move(key)) {}
  SecretBytes key_;
};

}  // namespace qorm2
