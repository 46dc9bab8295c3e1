/*
 * Makes hex name parts from random bytes, or from a mix of time, address and counter when the
 * random source fails.
 */
#include "platform/os/unique_name.h"

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/crypto/random.h"
#include "platform/os/clock.h"
#include "platform/text/hex.h"

namespace qorm2 {

std::string uniqueHex(std::size_t byteCount) {
  std::array<std::uint8_t, 16> bytes{};
  if (byteCount > bytes.size()) byteCount = bytes.size();
  MutableByteView out(bytes.data(), byteCount);
  if (!randomFill(out)) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t v = static_cast<std::uint64_t>(unixNanos()) ^
                            reinterpret_cast<std::uintptr_t>(&counter) ^ (++counter * 0x9E3779B97F4A7C15ULL);
    // The eight bytes of v are used twice for longer names; XOR with i keeps byte 8 different from
    // byte 0.
    for (std::size_t i = 0; i < byteCount; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)) ^ i);
  }
  return hexEncode(out);
}

}  // namespace qorm2
