// ML-KEM-1024 (FIPS 203): key generation, encapsulation and decapsulation with implicit rejection,
// and the input checks of FIPS 203, Section 7. Depends on nothing but the C++ library and holds no random
// source: the caller draws the seeds and passes them in.
// Constant time: no branch, table index or division depends on a secret; decapsulation compares the
// re-encryption and selects the shared secret with masks.
//
// References:
//   FIPS 203, Module-Lattice-Based Key-Encapsulation Mechanism Standard (2024): Algorithms 16-21 and
//   Section 7 (input checking).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "crypto/mlkem_poly.h"
#include "crypto/mlkem_sampling.h"

namespace qorm2::crypto {

inline constexpr std::size_t mlkem1024PublicKeyBytes = 1568;   // encapsulation key ek
inline constexpr std::size_t mlkem1024PrivateKeyBytes = 3168;  // decapsulation key dk
inline constexpr std::size_t mlkem1024CiphertextBytes = 1568;
inline constexpr std::size_t mlkem1024SharedSecretBytes = 32;
inline constexpr std::size_t mlkem1024KeyGenSeedBytes = 64;  // d || z
inline constexpr std::size_t mlkem1024EncapsSeedBytes = 32;  // m

// Why a key or ciphertext was refused; mlkemErrorText gives the message a user sees.
enum class MlKemError {
  wrongSizePublicKey,
  invalidPublicKey,
  wrongSizePrivateKey,
  invalidPrivateKey,
  wrongSizeCiphertext,
};

// mlkemErrorText returns the fixed message for e, such as "invalid public key". It cannot fail.
std::string_view mlkemErrorText(MlKemError e) noexcept;

using MlKemStatus = std::expected<void, MlKemError>;

// A checked encapsulation key, expanded once so that each encapsulation skips the matrix sampling.
struct MlKem1024PublicKey {
  mlkem::PolyVec tHat;                  // t in the NTT domain, reduced to [0, q)
  mlkem::Matrix aTransposed;            // A^T in the NTT domain
  std::array<std::uint8_t, 32> hashEk;  // H(ek) = SHA3-256(ek)
};

// A checked decapsulation key. The destructor wipes the secret parts.
struct MlKem1024PrivateKey {
  mlkem::PolyVec sHat;               // s in the NTT domain (secret)
  std::array<std::uint8_t, 32> z{};  // implicit-rejection value (secret)
  MlKem1024PublicKey publicKey;      // the embedded ek, for the re-encryption
  ~MlKem1024PrivateKey();
};

// mlkem1024KeyGenInternal is ML-KEM.KeyGen_internal(d, z) (FIPS 203, Algorithm 16): it writes the
// encapsulation key to ek and the decapsulation key to dk. Deterministic; it cannot fail.
void mlkem1024KeyGenInternal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                             std::span<std::uint8_t, mlkem1024PublicKeyBytes> ek,
                             std::span<std::uint8_t, mlkem1024PrivateKeyBytes> dk) noexcept;

// mlkem1024KeyGen is ML-KEM.KeyGen (FIPS 203, Algorithm 19) with its 64 random bytes (d then z) drawn by
// the caller from an approved random source. It cannot fail.
void mlkem1024KeyGen(std::span<const std::uint8_t, mlkem1024KeyGenSeedBytes> random,
                     std::span<std::uint8_t, mlkem1024PublicKeyBytes> ek,
                     std::span<std::uint8_t, mlkem1024PrivateKeyBytes> dk) noexcept;

// mlkem1024ParsePublicKey checks ek (FIPS 203, Section 7.2) and expands it into key. It fails with
// wrongSizePublicKey when ek is not 1568 bytes and with invalidPublicKey when a coefficient is >= q
// (decoding and re-encoding would not give ek back).
MlKemStatus mlkem1024ParsePublicKey(MlKem1024PublicKey& key, std::span<const std::uint8_t> ek) noexcept;

// mlkem1024ParsePrivateKey checks dk (FIPS 203, Section 7.3) and expands it into key. It fails with
// wrongSizePrivateKey when dk is not 3168 bytes and with invalidPrivateKey when the stored H(ek) is not
// SHA3-256 of the embedded ek.
MlKemStatus mlkem1024ParsePrivateKey(MlKem1024PrivateKey& key, std::span<const std::uint8_t> dk) noexcept;

// mlkem1024EncapsInternal is ML-KEM.Encaps_internal(ek, m) (FIPS 203, Algorithm 17) to a parsed key: it
// writes the ciphertext to c and the shared secret to sharedKey. It cannot fail.
void mlkem1024EncapsInternal(const MlKem1024PublicKey& key, std::span<const std::uint8_t, 32> m,
                             std::span<std::uint8_t, mlkem1024CiphertextBytes> c,
                             std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept;

// mlkem1024Encaps is ML-KEM.Encaps (FIPS 203, Algorithm 20) with the 32 random bytes m drawn by the caller.
// It cannot fail.
void mlkem1024Encaps(const MlKem1024PublicKey& key,
                     std::span<const std::uint8_t, mlkem1024EncapsSeedBytes> random,
                     std::span<std::uint8_t, mlkem1024CiphertextBytes> c,
                     std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept;

// mlkem1024Encaps checks and parses the encoded key ek, then encapsulates as above. It fails as
// mlkem1024ParsePublicKey does.
MlKemStatus mlkem1024Encaps(std::span<const std::uint8_t> ek,
                            std::span<const std::uint8_t, mlkem1024EncapsSeedBytes> random,
                            std::span<std::uint8_t, mlkem1024CiphertextBytes> c,
                            std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept;

// mlkem1024Decaps is ML-KEM.Decaps (FIPS 203, Algorithms 18 and 21) with a parsed key. A ciphertext of the
// right size that was not made for this key yields the implicit-rejection secret J(z || c), not an error.
// It fails with wrongSizeCiphertext when c is not 1568 bytes.
MlKemStatus mlkem1024Decaps(const MlKem1024PrivateKey& key, std::span<const std::uint8_t> c,
                            std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept;

// mlkem1024Decaps checks and parses the encoded key dk, then decapsulates as above. It fails as
// mlkem1024ParsePrivateKey does, then with wrongSizeCiphertext.
MlKemStatus mlkem1024Decaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> c,
                            std::span<std::uint8_t, mlkem1024SharedSecretBytes> sharedKey) noexcept;

}  // namespace qorm2::crypto
