// Byte buffers: public bytes in std::vector, secrets in SecretBytes, which wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// WipingAllocator hands out memory that is wiped with zeroBytes before it is
// freed, so a container of secrets that grows or goes leaves no copy behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    zeroBytes({reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)});
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// SecretText is text that carries a secret: a key's base64, a secret key file, a
// coprocessor request or response with keys in it. Every buffer it has held is
// wiped before it is freed (growing leaves no copy behind), and its contents
// never sit in the string object itself (no short-string buffer that a move or
// the stack would keep). Move-only; a moved-from SecretText is empty.
class SecretText {
 public:
  using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretText() { text_.reserve(minCapacity); }
  explicit SecretText(std::string_view text) : SecretText() { text_.append(text); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    text_ = std::move(other.text_);
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear(); }

  // str is the text itself, for writers that append to it.
  String& str() noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  char* data() noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  // clear wipes the contents now (the whole buffer) and empties the text.
  void clear() noexcept {
    zeroBytes({reinterpret_cast<std::uint8_t*>(text_.data()), text_.capacity()});
    text_.clear();
  }

 private:
  // Above the short-string buffer of every standard library, so text is always on the heap.
  static constexpr std::size_t minCapacity = 64;
  String text_;
};

}  // namespace qorm2
