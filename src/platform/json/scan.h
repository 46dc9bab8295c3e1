// Byte-level helpers that the JSON reader and writer share: the
// 16-bytes-at-a-time scans over string contents and small character tests. On
// x86-64 processors with AVX2 the two checking scans take long runs 64 bytes at
// a time first (scan.cpp): besides being wider, those instructions do not slow
// down as the 16-byte ones do after a library (the cipher) leaves the upper
// halves of the vector registers in use, which made checking a long string
// right after decrypting it several times slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QORM2_JSON_SCAN_WIDE 1
#endif

namespace qorm2::json::scan {

#if defined(QORM2_JSON_SCAN_WIDE)
namespace wide {
// From this many bytes left on, a checking scan first runs the wide form.
inline constexpr std::size_t from = 64;
// The wide forms return the first position at or after i that stops the scan,
// or, when none does, the position from which fewer than 64 bytes are left
// (i itself on a processor without AVX2); the 16-byte loops take it from there.
std::size_t skipPlainRun(const char* s, std::size_t n, std::size_t i) noexcept;
std::size_t skipStringBody(const char* s, std::size_t n, std::size_t i) noexcept;
}  // namespace wide
#endif

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte inside a string that the plain-run scan has to stop at: the closing
// quote, a backslash, a control character or the start of a non-ASCII sequence.
inline bool stopsStringRun(unsigned char c) noexcept {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

// skipPlainRun returns the first position at or after i whose byte stops a plain run.
inline std::size_t skipPlainRun(const char* s, std::size_t n, std::size_t i) noexcept {
#if defined(QORM2_JSON_SCAN_WIDE)
  if (n - i >= wide::from) i = wide::skipPlainRun(s, n, i);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes 0x80..0xff are negative, so "less than 0x20" also
    // catches every non-ASCII byte.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    std::uint64_t hit = (w & highs) | hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) |
                        ((w - ones * 0x20) & ~w & highs);
    if (hit != 0) break;
    i += 8;
  }
#endif
  while (i < n && !stopsStringRun(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// skipStringBody returns the first position at or after i that holds '"', '\\'
// or a control character: every other byte may stand in a string as it is
// (bytes of invalid UTF-8 are read as U+FFFD, not refused).
inline std::size_t skipStringBody(const char* s, std::size_t n, std::size_t i) noexcept {
#if defined(QORM2_JSON_SCAN_WIDE)
  if (n - i >= wide::from) i = wide::skipStringBody(s, n, i);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // min(v, 0x1f) == v exactly for the bytes 0x00..0x1f (unsigned).
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// skipToQuoteOrBackslash returns the first position at or after i that holds '"'
// or '\\' (n if none). Used on text that was already checked.
inline std::size_t skipToQuoteOrBackslash(const char* s, std::size_t n, std::size_t i) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

// skipToStructural returns the first position at or after i that holds a quote
// or a bracket of either kind (n if none). Used on text that was already checked.
inline std::size_t skipToStructural(const char* s, std::size_t n, std::size_t i) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  const __m128i openBrace = _mm_set1_epi8('{');
  const __m128i closeBrace = _mm_set1_epi8('}');
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(
        _mm_cmpeq_epi8(v, quote),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, openBrace), _mm_cmpeq_epi8(v, closeBrace))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '[' && s[i] != ']' && s[i] != '{' && s[i] != '}') ++i;
  return i;
}

}  // namespace qorm2::json::scan
