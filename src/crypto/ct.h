// Constant-time helpers for the post-quantum code: compare, select and wipe.
// They depend on nothing but the C++ library, so ML-KEM and ML-DSA stay free of any crypto library.
// Constant time: no branch, table index or division depends on the bytes handled here.
//
// References:
//   FIPS 203, Section 3.3 (destruction of intermediate values) and Section 6.3 (implicit rejection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qorm2::crypto {

// Reading this zero through a volatile keeps the compiler from proving a mask is 0 or all-ones
// and turning a select back into a branch.
inline volatile std::uint64_t ctOptBlocker = 0;

// ctValueBarrier returns x unchanged, hidden from the optimiser. It cannot fail.
inline std::uint64_t ctValueBarrier(std::uint64_t x) noexcept { return x ^ ctOptBlocker; }

// ctMaskIsZero returns 0xFF when x == 0 and 0x00 otherwise, without a branch. It cannot fail.
inline std::uint8_t ctMaskIsZero(std::uint64_t x) noexcept {
  // x | -x has its top bit set exactly when x != 0.
  std::uint64_t nonZero = ctValueBarrier((x | (0 - x)) >> 63);
  return static_cast<std::uint8_t>(nonZero - 1);
}

// ctMemEqualMask returns 0xFF when a and b hold the same bytes and 0x00 otherwise. It reads every
// byte (no early exit); the lengths are public and must be equal, else it returns 0x00.
inline std::uint8_t ctMemEqualMask(std::span<const std::uint8_t> a,
                                   std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return 0;
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<std::uint64_t>(a[i] ^ b[i]);
  return ctMaskIsZero(acc);
}

// ctMemEqual is ctMemEqualMask as a bool, for results that are public once known. It cannot fail.
inline bool ctMemEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return ctMemEqualMask(a, b) != 0;
}

// ctSelect writes a where mask is 0xFF and b where mask is 0x00, byte by byte, into out.
// All three spans must have the same size (out may alias a or b). It cannot fail.
inline void ctSelect(std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
                     std::span<const std::uint8_t> b, std::uint8_t mask) noexcept {
  const auto m = static_cast<std::uint8_t>(ctValueBarrier(mask));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((a[i] & m) | (b[i] & ~m));
}

// ctCmov copies src over dst where mask is 0xFF and leaves dst unchanged where it is 0x00.
// The spans must have the same size. It cannot fail.
inline void ctCmov(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                   std::uint8_t mask) noexcept {
  const auto m = static_cast<std::uint8_t>(ctValueBarrier(mask));
  for (std::size_t i = 0; i < dst.size(); ++i)
    dst[i] = static_cast<std::uint8_t>(dst[i] ^ ((dst[i] ^ src[i]) & m));
}

// Calling memset through a volatile pointer stops the compiler from deleting a wipe of memory
// that is never read again.
inline void* (*volatile ctMemsetFn)(void*, int, std::size_t) = std::memset;

// ctWipe overwrites n bytes at p with zeros; the compiler cannot drop it. It cannot fail.
inline void ctWipe(void* p, std::size_t n) noexcept {
  if (n != 0) ctMemsetFn(p, 0, n);
}

// ctWipe overwrites every element of a trivially copyable object or array with zeros. It cannot fail.
template <class T>
inline void ctWipeObject(T& object) noexcept {
  ctWipe(&object, sizeof(T));
}

// The constant-time check (tests/ct/ct_check.cpp under valgrind) treats secret bytes as undefined and
// sets this hook to mark a value public again. Outside that check it stays null and declassifying does
// nothing.
inline void (*ctDeclassifyHook)(const void*, std::size_t) noexcept = nullptr;

// ctDeclassify states that n bytes at p are public from here on (part of a public key, or the yes/no
// answer of a key check), so branching on them leaks nothing. It cannot fail.
inline void ctDeclassify(const void* p, std::size_t n) noexcept {
  if (ctDeclassifyHook != nullptr) ctDeclassifyHook(p, n);
}

}  // namespace qorm2::crypto
