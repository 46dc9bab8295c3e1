// Keccak-f[1600] and the FIPS 202 functions ML-KEM and ML-DSA need.
// Depends on nothing but the C++ library. Constant time: no branch or index on data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qorm2::crypto {

void keccakF1600(std::array<std::uint64_t, 25>& state) noexcept;

// Incremental sponge: absorb any number of times, then squeeze any number of times.
// rate is in bytes (168 SHAKE128, 136 SHAKE256/SHA3-256, 72 SHA3-512);
// dsByte is the domain separation (0x1F SHAKE, 0x06 SHA3).
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t dsByte) noexcept : rate_(rate), ds_(dsByte) {}
  ~Sponge();  // wipes the state
  void absorb(std::span<const std::uint8_t> data) noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;  // the first call finishes absorbing
  // squeezeBlocks squeezes whole rate-sized blocks (out.size() a multiple of rate).
  void squeezeBlocks(std::span<std::uint8_t> out) noexcept;

 private:
  void finish() noexcept;
  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t ds_;
  bool squeezing_ = false;
};

struct Shake128 : Sponge {
  Shake128() noexcept : Sponge(168, 0x1F) {}
};
struct Shake256 : Sponge {
  Shake256() noexcept : Sponge(136, 0x1F) {}
};
// Incremental SHA3 for hashing a concatenation without copying it; squeeze 32 or 64 bytes once.
struct Sha3_256 : Sponge {
  Sha3_256() noexcept : Sponge(136, 0x06) {}
};
struct Sha3_512 : Sponge {
  Sha3_512() noexcept : Sponge(72, 0x06) {}
};

void sha3_256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> in) noexcept;
void sha3_512(std::span<std::uint8_t, 64> out, std::span<const std::uint8_t> in) noexcept;
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept;

}  // namespace qorm2::crypto
