// The AEADs: XChaCha20-Poly1305 (libsodium's HChaCha20 in front of OpenSSL's
// ChaCha20-Poly1305) and AES-256-GCM, both in place.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace qorm2 {

inline constexpr std::size_t aeadTagSize = 16;
inline constexpr std::size_t xchachaKeySize = 32;
inline constexpr std::size_t xchachaNonceSize = 24;
inline constexpr std::size_t aesGcmKeySize = 32;
inline constexpr std::size_t aesGcmNonceSize = 12;

// xchacha20poly1305Seal encrypts data in place and writes the 16-byte tag.
// Fails on wrong key or nonce sizes or a library error.
[[nodiscard]] Status xchacha20poly1305Seal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                           std::span<std::uint8_t, aeadTagSize> tag);
// xchacha20poly1305Open checks the tag and decrypts data in place. On any failure
// data is zeroed and the error is "authentication failed": no unauthenticated
// plaintext is ever left behind.
[[nodiscard]] Status xchacha20poly1305Open(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                           ByteView tag);

// xchacha20poly1305OpenSplit is xchacha20poly1305Open for one large message,
// with the same result and the same contract, for a caller with a core to
// spare: from splitFrom bytes on, the Poly1305 MAC runs over the ciphertext on
// the calling thread while a second thread applies the keystream behind it (the
// first three quarters; the calling thread does the rest once the MAC is done),
// which takes about half the time of one pass of the combined cipher. The
// plaintext is in place only once the tag is checked; on any failure it is wiped.
[[nodiscard]] Status xchacha20poly1305OpenSplit(ByteView key, ByteView nonce, ByteView aad,
                                                MutableByteView data, ByteView tag, std::size_t splitFrom);
inline constexpr std::size_t aeadSplitFrom = std::size_t{4} << 20;

// aes256gcmSeal / aes256gcmOpen: the same contract with AES-256-GCM and a 12-byte nonce.
[[nodiscard]] Status aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                   std::span<std::uint8_t, aeadTagSize> tag);
[[nodiscard]] Status aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                   ByteView tag);

// AeadSealer encrypts one message given in pieces, in place, with the same
// result as one call of xchacha20poly1305Seal / aes256gcmSeal over the whole:
// for outputs too large to hold at once. The cipher context (key schedule) is
// freed, and so cleansed, when the sealer is destroyed.
class AeadSealer {
 public:
  enum class Cipher { XChaCha20Poly1305, Aes256Gcm };
  struct State;
  explicit AeadSealer(std::unique_ptr<State> state) noexcept;
  AeadSealer(AeadSealer&&) noexcept;
  AeadSealer& operator=(AeadSealer&&) noexcept;
  ~AeadSealer();

  // update encrypts the next piece of the message in place; on failure the
  // piece is wiped and the sealer is spent.
  [[nodiscard]] Status update(MutableByteView piece);
  // finish writes the tag; the sealer is spent afterwards.
  [[nodiscard]] Status finish(std::span<std::uint8_t, aeadTagSize> tag);

 private:
  std::unique_ptr<State> state_;
};

// beginAeadSeal checks the key and nonce sizes, feeds the associated data and
// returns the sealer; it fails as the one-call functions do.
[[nodiscard]] Result<AeadSealer> beginAeadSeal(AeadSealer::Cipher cipher, ByteView key, ByteView nonce,
                                               ByteView aad);

// AeadOpener checks and decrypts one message given in pieces, in place, with the
// result of one xchacha20poly1305Open / aes256gcmOpen over the whole: for
// messages too large to hold at once. The bytes it decrypts are unauthenticated
// until finish() succeeds; the caller keeps them from everyone until then.
// Each piece goes through absorb(), in order, and then decryptAt(). With
// XChaCha20-Poly1305 absorb() only feeds the MAC and decryptAt() applies the
// keystream, so the keystream of one piece may run on another thread while the
// MAC takes the next; with AES-256-GCM absorb() decrypts and decryptAt() does
// nothing. The key material is wiped and the contexts freed with the opener.
class AeadOpener {
 public:
  struct State;
  explicit AeadOpener(std::unique_ptr<State> state) noexcept;
  AeadOpener(AeadOpener&&) noexcept;
  AeadOpener& operator=(AeadOpener&&) noexcept;
  ~AeadOpener();

  // absorb takes the next piece of the ciphertext (in order, each byte once).
  [[nodiscard]] Status absorb(MutableByteView piece);
  // decryptAt decrypts a piece that absorb() took, which starts `offset` bytes
  // into the message (a multiple of 64); it may be called from any thread, for
  // different pieces at once.
  [[nodiscard]] Status decryptAt(std::uint64_t offset, MutableByteView piece) const;
  // finish checks the tag against everything absorbed: "authentication failed"
  // on a mismatch or any earlier failure. The opener is spent afterwards.
  [[nodiscard]] Status finish(ByteView tag);

 private:
  std::unique_ptr<State> state_;
};

// beginAeadOpen sets up an opening: key and nonce sizes as the one-call opens
// take them ("authentication failed" otherwise), the associated data fed. A
// library that cannot be loaded fails as cipherLibraryReady() does.
[[nodiscard]] Result<AeadOpener> beginAeadOpen(AeadSealer::Cipher cipher, ByteView key, ByteView nonce,
                                               ByteView aad);

// cipherLibraryReady loads the library behind the AEADs now, so that a caller which
// reports any opening failure as a wrong key can first tell a missing library apart:
// it fails with "cannot load libcrypto.so.3: " and the loader's reason. The seal and
// open functions above fail the same way (open wiping data) when it cannot be loaded.
[[nodiscard]] Status cipherLibraryReady();

// hchacha20 derives the XChaCha20 subkey from a 32-byte key and the first 16 nonce
// bytes. It cannot fail; inputs of the wrong size give an all-zero output.
void hchacha20(std::span<std::uint8_t, 32> out, ByteView key32, ByteView nonce16);

// aesImplementationName names the AES-256-GCM implementation serving this
// process (library version, provider, hardware acceleration), or fails.
[[nodiscard]] Result<std::string> aesImplementationName();

}  // namespace qorm2
