#include "platform/json/scan.h"

#if defined(QORM2_JSON_SCAN_WIDE)

#include <immintrin.h>

#include <cstdint>

namespace qorm2::json::scan::wide {

namespace {

bool haveAvx2() noexcept {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Both scans stop at '"', '\\' and the control characters 0x00..0x1f; the
// plain-run scan also at every byte from 0x80 on.
template <bool StopAtNonAscii>
__attribute__((target("avx2"))) inline __m256i stops(__m256i v) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i marks = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
  if constexpr (StopAtNonAscii) {
    // Signed compare: bytes 0x80..0xff are negative, so "less than 0x20" holds for them too.
    return _mm256_or_si256(marks, _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
  } else {
    // min(v, 0x1f) == v exactly for the bytes 0x00..0x1f (unsigned).
    const __m256i lastControl = _mm256_set1_epi8(0x1f);
    return _mm256_or_si256(marks, _mm256_cmpeq_epi8(_mm256_min_epu8(v, lastControl), v));
  }
}

template <bool StopAtNonAscii>
__attribute__((target("avx2"))) std::size_t skip(const char* s, std::size_t n, std::size_t i) noexcept {
  while (n - i >= 64) {
    const __m256i low = stops<StopAtNonAscii>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    const __m256i high =
        stops<StopAtNonAscii>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32)));
    if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
      const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                                 std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
      return i + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
    i += 64;
  }
  return i;
}

}  // namespace

std::size_t skipPlainRun(const char* s, std::size_t n, std::size_t i) noexcept {
  return haveAvx2() ? skip<true>(s, n, i) : i;
}

std::size_t skipStringBody(const char* s, std::size_t n, std::size_t i) noexcept {
  return haveAvx2() ? skip<false>(s, n, i) : i;
}

}  // namespace qorm2::json::scan::wide

#endif
