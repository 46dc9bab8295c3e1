// Byte buffers: public bytes in std::vector, secrets in SecretBytes, which wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qorm2 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// zeroBytes overwrites every byte with zero in a way the compiler cannot drop.
void zeroBytes(MutableByteView bytes) noexcept;
// wipeText zeroes all of text's storage (its whole capacity) and empties it, for the
// few secrets that must pass through a std::string (base64 key text in a response).
void wipeText(std::string& text) noexcept;

inline ByteView asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// putBigEndian32 / getBigEndian32 store and load the unsigned 32-bit
// big-endian integers of the file formats.
inline void putBigEndian32(std::uint8_t* out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t getBigEndian32(const std::uint8_t* in) noexcept {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// SecretBytes is a fixed-size, move-only heap buffer for keys, plaintexts and
// derived secrets. Its destructor wipes it with zeroBytes. It never grows, so no
// unwiped copy is ever left behind by a reallocation; shrink() only lowers the
// visible size (the wipe still covers the whole allocation).
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);  // zero-filled; throws std::bad_alloc like new
  SecretBytes(ByteView copyFrom);          // NOLINT: copies and owns
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // tryAllocate refuses sizes the machine cannot hold with an error instead of throwing.
  [[nodiscard]] static Result<SecretBytes> tryAllocate(std::size_t size);

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  MutableByteView span() noexcept { return {data_, size_}; }
  ByteView view() const noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }   // NOLINT
  operator MutableByteView() noexcept { return span(); }  // NOLINT

  // shrink lowers the visible size to n (n <= size()); the tail is wiped now.
  void shrink(std::size_t n) noexcept;
  // wipe zeroes the contents now and keeps the size.
  void wipe() noexcept;
  // reset wipes and frees the buffer.
  void reset() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qorm2
