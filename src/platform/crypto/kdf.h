// The key derivations: HKDF (SHA-256, SHA-384) and Argon2id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace qorm2 {

// hkdfSha256 / hkdfSha384: RFC 5869 extract-then-expand to length bytes (an empty
// salt means HashLen zero bytes). A length of 0 or above 255 x HashLen is refused.
[[nodiscard]] Result<SecretBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
[[nodiscard]] Result<SecretBytes> hkdfSha384(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Limits this program puts on Argon2id costs read from outside: the standard's
// floors, and ceilings this machine can afford.
inline constexpr std::uint32_t argon2MinSaltBytes = 8;
inline constexpr std::uint32_t argon2MinMemKiB = 8;
inline constexpr std::uint32_t argon2MaxMemKiB = 4u * 1024 * 1024;  // 4 GiB
inline constexpr std::uint32_t argon2MaxOps = 64;
// The work bound for costs read from a file: memory x passes at most 4 GiB
// (1 GiB x 4 passes, libsodium's "sensitive" level; 64 MiB x 64; 4 GiB x 1):
// about 20 s on a small 2-core machine, where the ranges alone would let a file
// ask for 4 GiB x 64 (some 20 minutes). This program's own passphrase costs
// (64 MiB x 2, 0.7 s there) are far below it.
inline constexpr std::uint64_t argon2MaxWorkKiB = std::uint64_t{4} * 1024 * 1024;

// argon2idAffordable holds in-range Argon2id costs from a file to what this
// machine can do: a memory cost above availableBytes (when known, non-zero) fails
// with "argon2id memory cost of <m> KiB is more than this machine has available
// (<a> KiB)", and memory x passes above argon2MaxWorkKiB with "argon2id costs of
// <m> KiB x <t> passes would take too long (at most 4194304 KiB x passes)".
// Costs outside argon2id's ranges pass here and are refused by argon2id itself.
[[nodiscard]] Status argon2idAffordable(std::uint32_t opsLimit, std::uint32_t memKiB, std::uint64_t availableBytes);

// argon2id derives outLength bytes (RFC 9106, version 1.3, one lane, no secret,
// no associated data). Costs and salt outside the limits above are refused with
// an error before any memory is taken ("argon2id salt must be at least 8 bytes",
// "argon2id memory cost out of range (8 KiB to 4194304 KiB)", "argon2id time cost
// out of range (1 to 64)"); outLength must be 4 to 1024. An allocation failure is
// an error too.
[[nodiscard]] Result<SecretBytes> argon2id(ByteView password, ByteView salt, std::uint32_t opsLimit,
                                           std::uint32_t memKiB, std::size_t outLength = 32);

}  // namespace qorm2
