// The symmetric and classical primitives, reached through OpenSSL and libsodium.
// Nothing above platform/ includes those libraries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// aes256gcmSeal / aes256gcmOpen: the same contract with AES-256-GCM and a 12-byte nonce.
[[nodiscard]] Status aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                   std::span<std::uint8_t, aeadTagSize> tag);
[[nodiscard]] Status aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                   ByteView tag);

// hchacha20 derives the XChaCha20 subkey from a 32-byte key and the first 16 nonce
// bytes. It cannot fail; inputs of the wrong size give an all-zero output.
void hchacha20(std::span<std::uint8_t, 32> out, ByteView key32, ByteView nonce16);

// hkdfSha256 / hkdfSha384: RFC 5869 extract-then-expand to length bytes (an empty
// salt means HashLen zero bytes). A length of 0 or above 255 x HashLen is refused.
[[nodiscard]] Result<SecretBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
[[nodiscard]] Result<SecretBytes> hkdfSha384(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// sha256 / sha384: FIPS 180-4 digests; they cannot fail.
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 48> sha384(ByteView data);

// Limits this program puts on Argon2id costs read from outside: the standard's
// floors, and ceilings this machine can afford.
inline constexpr std::uint32_t argon2MinSaltBytes = 8;
inline constexpr std::uint32_t argon2MinMemKiB = 8;
inline constexpr std::uint32_t argon2MaxMemKiB = 4u * 1024 * 1024;  // 4 GiB
inline constexpr std::uint32_t argon2MaxOps = 64;

// argon2id derives outLength bytes (RFC 9106, version 1.3, one lane, no secret,
// no associated data). Costs and salt outside the limits above are refused with
// an error before any memory is taken ("argon2id salt must be at least 8 bytes",
// "argon2id memory cost out of range (8 KiB to 4194304 KiB)", "argon2id time cost
// out of range (1 to 64)"); outLength must be 4 to 1024. An allocation failure is
// an error too.
[[nodiscard]] Result<SecretBytes> argon2id(ByteView password, ByteView salt, std::uint32_t opsLimit,
                                           std::uint32_t memKiB, std::size_t outLength = 32);

// x25519 computes X25519(scalar, point) (RFC 7748; the scalar is clamped inside).
// An all-zero result (a low-order point) is refused with an error ending in
// "bad X25519 remote ECDH input: low order point".
[[nodiscard]] Result<SecretBytes> x25519(ByteView scalar32, ByteView point32);
// x25519Base computes the public key X25519(scalar, 9).
[[nodiscard]] Result<Bytes> x25519Base(ByteView scalar32);

// ctEqual compares two byte strings in time independent of their contents;
// strings of different lengths are unequal.
bool ctEqual(ByteView a, ByteView b) noexcept;

// aesImplementationName names the AES-256-GCM implementation serving this
// process (library version, provider, hardware acceleration), or fails.
[[nodiscard]] Result<std::string> aesImplementationName();

}  // namespace qorm2
