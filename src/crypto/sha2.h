// SHA-256 and SHA-384 (FIPS 180-4), HMAC (FIPS 198-1) and HKDF (RFC 5869) over them:
// what the key derivations and the hybrid combiner need, without a library behind them,
// so that a process which only derives keys never loads or sets up one.
// Depends on nothing but the C++ library. Constant time: no branch or index on data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qorm2::crypto {

// Incremental SHA-256: update any number of times, then finish once. The destructor
// wipes the chaining state and the buffered block.
class Sha256 {
 public:
  static constexpr std::size_t digestSize = 32;
  static constexpr std::size_t blockSize = 64;
  using Word = std::uint32_t;

  Sha256() noexcept;
  ~Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  void update(std::span<const std::uint8_t> data) noexcept;
  void finish(std::span<std::uint8_t, digestSize> out) noexcept;

 private:
  std::array<Word, 8> h_;
  std::array<std::uint8_t, blockSize> block_{};
  std::uint64_t length_ = 0;  // bytes absorbed so far
};

// Incremental SHA-384: SHA-512's compression with its own initial value, truncated.
class Sha384 {
 public:
  static constexpr std::size_t digestSize = 48;
  static constexpr std::size_t blockSize = 128;
  using Word = std::uint64_t;

  Sha384() noexcept;
  ~Sha384();
  Sha384(const Sha384&) = default;
  Sha384& operator=(const Sha384&) = default;
  void update(std::span<const std::uint8_t> data) noexcept;
  void finish(std::span<std::uint8_t, digestSize> out) noexcept;

 private:
  std::array<Word, 8> h_;
  std::array<std::uint8_t, blockSize> block_{};
  std::uint64_t length_ = 0;  // bytes absorbed so far (the 128-bit length's high half stays 0)
};

void sha256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> in) noexcept;
void sha384(std::span<std::uint8_t, 48> out, std::span<const std::uint8_t> in) noexcept;

// hkdfSha256 / hkdfSha384 fill out with HKDF-Expand(HKDF-Extract(salt, ikm), info, out.size())
// (RFC 5869; an empty salt is HashLen zero bytes). They return false, with out zeroed,
// when out is empty or longer than 255 x HashLen. Intermediate keys are wiped.
[[nodiscard]] bool hkdfSha256(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm,
                              std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info) noexcept;
[[nodiscard]] bool hkdfSha384(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm,
                              std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info) noexcept;

}  // namespace qorm2::crypto
