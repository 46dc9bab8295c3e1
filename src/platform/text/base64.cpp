// Standard base64 with "=" padding. Both directions are table-driven and write
// straight into the caller's buffer; the decoder takes whole groups of four
// alphabet characters in a tight loop and drops to a careful per-group path only
// for groups holding line breaks, padding or foreign characters. On x86-64
// processors with AVX2 both directions first run 32 characters at a time, with
// no table lookups, and leave the rest to the same loops; the decoder takes 64
// at a time first where the processor has AVX-512 VBMI.
#include "platform/text/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QORM2_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace qorm2 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t notInAlphabet = 0xff;
// Any value with bits above the low 24 set marks a character outside the alphabet
// once the four lookups of a group are OR-ed together.
constexpr std::uint32_t badGroup = 0xff000000u;

struct DecodeTables {
  std::array<std::uint8_t, 256> value{};
  std::array<std::uint32_t, 256> shifted[4]{};
};

constexpr DecodeTables makeDecodeTables() {
  DecodeTables t;
  for (auto& v : t.value) v = notInAlphabet;
  for (auto& s : t.shifted)
    for (auto& v : s) v = badGroup;
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t.value[c] = static_cast<std::uint8_t>(i);
    t.shifted[0][c] = i << 18;
    t.shifted[1][c] = i << 12;
    t.shifted[2][c] = i << 6;
    t.shifted[3][c] = i;
  }
  return t;
}

constexpr DecodeTables decodeTables = makeDecodeTables();

// Two output characters for every 12-bit half of a 3-byte group, as a 16-bit
// value laid out in memory order.
constexpr std::array<std::uint16_t, 4096> makePairTable() {
  std::array<std::uint16_t, 4096> t{};
  for (std::size_t v = 0; v < 4096; ++v) {
    auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v >> 6]));
    auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v & 63]));
    t[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | second << 8)
                                                      : static_cast<std::uint16_t>(first << 8 | second);
  }
  return t;
}

constexpr std::array<std::uint16_t, 4096> pairTable = makePairTable();

inline std::uint64_t loadBigEndian64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}

inline void storeBigEndian64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

std::unexpected<Error> illegalAt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

inline bool isLineBreak(char c) noexcept { return c == '\n' || c == '\r'; }

struct GroupResult {
  std::size_t next = 0;     // where the next group starts
  std::size_t written = 0;  // bytes written to out
  bool failed = false;
  std::size_t errorAt = 0;  // offset for the error message
};

// decodeGroup decodes one group starting at s[si], skipping line breaks and
// handling the final padded group. Every character is read before anything is
// written, so decoding in place stays safe. Offsets count every character of the
// original text, line breaks included; a text that ends inside a group reports
// the offset reached minus the alphabet characters already taken for it.
GroupResult decodeGroup(const char* s, std::size_t n, std::size_t si, std::uint8_t* out) {
  GroupResult r;
  std::uint8_t part[4] = {0, 0, 0, 0};
  int taken = 0;
  while (taken < 4) {
    if (si == n) {
      if (taken == 0) {
        r.next = si;
        return r;
      }
      r.failed = true;
      r.errorAt = si - static_cast<std::size_t>(taken);
      return r;
    }
    char c = s[si++];
    std::uint8_t v = decodeTables.value[static_cast<unsigned char>(c)];
    if (v != notInAlphabet) {
      part[taken++] = v;
      continue;
    }
    if (isLineBreak(c)) continue;
    if (c != '=' || taken < 2) {
      r.failed = true;
      r.errorAt = si - 1;
      return r;
    }
    if (taken == 2) {
      // A second "=" must follow, line breaks allowed in between.
      while (si < n && isLineBreak(s[si])) ++si;
      if (si == n) {
        r.failed = true;
        r.errorAt = n;
        return r;
      }
      if (s[si] != '=') {
        r.failed = true;
        r.errorAt = si - 1;
        return r;
      }
      ++si;
    }
    // Padding ends the text: only line breaks may follow it.
    while (si < n && isLineBreak(s[si])) ++si;
    if (si < n) {
      r.failed = true;
      r.errorAt = si;
      return r;
    }
    break;
  }
  std::uint32_t v = static_cast<std::uint32_t>(part[0]) << 18 | static_cast<std::uint32_t>(part[1]) << 12 |
                    static_cast<std::uint32_t>(part[2]) << 6 | part[3];
  // The low bits of the last character before the padding are ignored.
  std::size_t bytes = taken == 4 ? 3 : static_cast<std::size_t>(taken - 1);
  out[0] = static_cast<std::uint8_t>(v >> 16);
  if (bytes > 1) out[1] = static_cast<std::uint8_t>(v >> 8);
  if (bytes > 2) out[2] = static_cast<std::uint8_t>(v);
  r.next = si;
  r.written = bytes;
  return r;
}


#if defined(QORM2_BASE64_AVX2)

bool haveAvx2() noexcept {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// encodeAvx2 encodes whole blocks of 24 bytes into 32 characters while at least
// 28 bytes are left (each half loads 16 bytes for the 12 it uses) and returns
// how many bytes it took.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* p, std::size_t n, char* out) noexcept {
  // Per 3-byte group a b c, the 32-bit word [b a c b]: its low half is a:b and
  // its high half b:c, which puts every 6-bit index within one 16-bit half.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Index k per character: 13 for A-Z, 0 for a-z, 1..10 for digits, 11 for "+",
  // 12 for "/"; the table holds what to add to the 6-bit value for each k.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  std::size_t i = 0;
  for (; n - i >= 28; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    const __m256i words = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    // a >> 2 to byte 0 and (b & 15) << 2 | c >> 6 to byte 2 (high multiplies),
    // (a & 3) << 4 | b >> 4 to byte 1 and c & 63 to byte 3 (low multiplies).
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(words, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(words, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(first, second);
    __m256i k = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    k = _mm256_or_si256(k, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices), _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// decodeAvx2 decodes blocks of 32 alphabet characters into 24 bytes while at
// least 32 characters are left, and stops before the first block that holds
// anything else; it returns the characters taken (the bytes written are three
// quarters of them). Each block is read whole before its 24 bytes are stored,
// so decoding in place stays safe.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* s, std::size_t n, std::uint8_t* out) noexcept {
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  // A character is in the alphabet unless the bits that its low nibble's entry
  // and its high nibble's entry share are set. One bit per kind of high nibble:
  // 0x01 none allowed (0x0_, 0x1_, 0x8_ and above), 0x02 "+" and "/" only (0x2_),
  // 0x04 digits (0x3_), 0x08 all but 0x40 and 0x60, 0x10 up to 0x5a and 0x7a.
  const __m256i lowNibbleBits = _mm256_setr_epi8(0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,  //
                                                 0x07, 0x15, 0x17, 0x17, 0x17, 0x15,                          //
                                                 0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,  //
                                                 0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
  const __m256i highNibbleBits = _mm256_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01,  //
                                                  0x01, 0x01, 0x01, 0x01, 0x01, 0x01,                          //
                                                  0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01,  //
                                                  0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  // What to add to a character to get its value, by high nibble; "/" takes
  // entry 1 (its high nibble less one) to tell it from "+".
  const __m256i offsets = _mm256_setr_epi8(0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0,
                                           0, 0, 0,  //
                                           0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0,
                                           0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  std::size_t si = 0;
  for (; n - si >= 32; si += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + si));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lowBits = _mm256_shuffle_epi8(lowNibbleBits, _mm256_and_si256(c, nibble));
    const __m256i highBits = _mm256_shuffle_epi8(highNibbleBits, high);
    if (!_mm256_testz_si256(lowBits, highBits)) break;
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
    // v0 v1 v2 v3 -> (v0 << 6 | v1) and (v2 << 6 | v3) -> one 24-bit value per word.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), joinLanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return si;
}

bool haveAvx512Vbmi() noexcept {
  static const bool have = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return have;
}

// decodeAvx512 is decodeAvx2 with 64 characters a step, for processors with
// AVX-512 VBMI: one two-table byte lookup gives each character's value (0x80
// for a character outside the alphabet, and any byte with its high bit set is
// outside too), two multiply-adds join four values into 24 bits per 32-bit
// lane, and one byte permutation lines up the 48 bytes. It stops before the
// first block that holds anything else and returns the characters taken; each
// block is read whole before its bytes are stored, so decoding in place stays safe.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decodeAvx512(const char* s, std::size_t n,
                                                                                std::uint8_t* out) noexcept {
  alignas(64) std::uint8_t low[64];   // values of the characters 0x00..0x3f
  alignas(64) std::uint8_t high[64];  // and 0x40..0x7f
  for (int c = 0; c < 64; ++c) {
    low[c] = decodeTables.value[c] == notInAlphabet ? 0x80 : decodeTables.value[c];
    high[c] = decodeTables.value[c + 64] == notInAlphabet ? 0x80 : decodeTables.value[c + 64];
  }
  const __m512i lowTable = _mm512_load_si512(low);
  const __m512i highTable = _mm512_load_si512(high);
  // Output byte j comes from lane j / 3, its bytes taken high to low.
  alignas(64) std::uint8_t order[64] = {};
  for (int j = 0; j < 48; ++j) order[j] = static_cast<std::uint8_t>(j / 3 * 4 + 2 - j % 3);
  const __m512i lineUp = _mm512_load_si512(order);
  std::size_t si = 0;
  for (; n - si >= 64; si += 64, out += 48) {
    const __m512i c = _mm512_loadu_si512(s + si);
    const __m512i values = _mm512_permutex2var_epi8(lowTable, c, highTable);
    if (_mm512_movepi8_mask(_mm512_or_si512(values, c)) != 0) break;
    const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
    const __m512i lanes = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    // (The zero-masking form: g++ 12 warns of the plain one's undefined fill.)
    const __m512i bytes = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, lineUp, lanes);
    // A whole 64-byte store runs 16 bytes past the 48 decoded, so it is used
    // only while 32 more characters follow (whose 24 bytes it then covers); it
    // never reaches text not yet read. The last block's store is masked.
    if (n - si >= 96) {
      _mm512_storeu_si512(out, bytes);
    } else {
      _mm512_mask_storeu_epi8(out, 0x0000ffffffffffffull, bytes);
    }
  }
  return si;
}

#endif  // QORM2_BASE64_AVX2

}  // namespace

void base64EncodeTo(ByteView data, char* out) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t i = 0;
#if defined(QORM2_BASE64_AVX2)
  if (n >= 28 && haveAvx2()) {
    i = encodeAvx2(p, n, out);
    out += i / 3 * 4;
  }
#endif
  // Two groups per step: one 8-byte load (the last two bytes unused), four pair
  // lookups, one 8-character store.
  for (; n - i >= 8; i += 6, out += 8) {
    std::uint64_t v = loadBigEndian64(p + i) >> 16;
    std::uint64_t c0 = pairTable[(v >> 36) & 0xfff], c1 = pairTable[(v >> 24) & 0xfff];
    std::uint64_t c2 = pairTable[(v >> 12) & 0xfff], c3 = pairTable[v & 0xfff];
    std::uint64_t chars = std::endian::native == std::endian::little ? c0 | c1 << 16 | c2 << 32 | c3 << 48
                                                                     : c0 << 48 | c1 << 32 | c2 << 16 | c3;
    std::memcpy(out, &chars, 8);
  }
  for (; n - i >= 3; i += 3, out += 4) {
    std::uint32_t v =
        static_cast<std::uint32_t>(p[i]) << 16 | static_cast<std::uint32_t>(p[i + 1]) << 8 | p[i + 2];
    std::memcpy(out, &pairTable[v >> 12], 2);
    std::memcpy(out + 2, &pairTable[v & 0xfff], 2);
  }
  std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(p[i + 1]) << 8;
  out[0] = alphabet[v >> 18];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::string base64Encode(ByteView data) {
  // Not resize_and_overwrite: g++ 12's library gets the size wrong when it grows
  // a short string.
  std::string text(base64EncodedSize(data.size()), '\0');
  base64EncodeTo(data, text.data());
  return text;
}

SecretText base64EncodeSecret(ByteView data) {
  SecretText text;
  text.str().resize(base64EncodedSize(data.size()));
  base64EncodeTo(data, text.data());
  return text;
}

namespace {

// Decoded is base64DecodeTo's outcome with the fault's offset as a number.
struct Decoded {
  bool ok = true;
  std::size_t size = 0;
  std::size_t errorAt = 0;
};

// decodeWholeGroups decodes groups of four alphabet characters from the start of
// s until a group holding anything else, or fewer than four characters, is left,
// and returns the characters taken (the bytes written are three quarters of them).
std::size_t decodeWholeGroups(const char* s, std::size_t n, std::uint8_t* out) {
  const auto& t = decodeTables.shifted;
  std::size_t si = 0;
  std::size_t o = 0;
#if defined(QORM2_BASE64_AVX2)
  if (n >= 64 && haveAvx512Vbmi()) {
    si = decodeAvx512(s, n, out);
    o = si / 4 * 3;
  }
  if (n - si >= 32 && haveAvx2()) {
    const std::size_t taken = decodeAvx2(s + si, n - si, out + o);
    si += taken;
    o += taken / 4 * 3;
  }
#endif
  // Two groups per step with one 8-byte store. The store runs two bytes past the
  // six decoded ones, so it is used only while a further group follows; it never
  // reaches text not yet read, so decoding in place stays safe.
  while (n - si >= 12) {
    const auto* u = reinterpret_cast<const unsigned char*>(s + si);
    std::uint32_t a = t[0][u[0]] | t[1][u[1]] | t[2][u[2]] | t[3][u[3]];
    std::uint32_t b = t[0][u[4]] | t[1][u[5]] | t[2][u[6]] | t[3][u[7]];
    if ((a | b) & badGroup) break;
    storeBigEndian64(out + o, static_cast<std::uint64_t>(a) << 40 | static_cast<std::uint64_t>(b) << 16);
    o += 6;
    si += 8;
  }
  while (n - si >= 4) {
    std::uint32_t v = t[0][static_cast<unsigned char>(s[si])] | t[1][static_cast<unsigned char>(s[si + 1])] |
                      t[2][static_cast<unsigned char>(s[si + 2])] |
                      t[3][static_cast<unsigned char>(s[si + 3])];
    if (v & badGroup) break;
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
    o += 3;
    si += 4;
  }
  return si;
}

Decoded decodeText(std::string_view text, std::uint8_t* out) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t si = 0;
  std::size_t o = 0;
  for (;;) {
    // Whole groups of alphabet characters are the common case; the rest goes a
    // group at a time.
    const std::size_t taken = decodeWholeGroups(s + si, n - si, out + o);
    si += taken;
    o += taken / 4 * 3;
    if (si == n) return {true, o, 0};
    GroupResult g = decodeGroup(s, n, si, out + o);
    if (g.failed) return {false, o, g.errorAt};
    o += g.written;
    si = g.next;
  }
}

}  // namespace

Result<std::size_t> base64DecodeTo(std::string_view text, std::uint8_t* out) {
  const Decoded d = decodeText(text, out);
  if (!d.ok) return illegalAt(d.errorAt);
  return d.size;
}

Result<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  try {
    out.resize(base64DecodedMaxSize(text.size()));
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate " + std::to_string(base64DecodedMaxSize(text.size())) +
                " bytes for decoded base64");
  }
  auto n = base64DecodeTo(text, out.data());
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

Result<SecretBytes> base64DecodeSecret(std::string_view text) {
  auto out = SecretBytes::tryAllocate(base64DecodedMaxSize(text.size()));
  if (!out) return std::unexpected(out.error());
  auto n = base64DecodeTo(text, out->data());
  if (!n) return std::unexpected(n.error());
  out->shrink(*n);
  return out;
}

Result<std::size_t> Base64PieceDecoder::failAt(std::size_t offset) {
  failed_ = true;
  error_ = illegalAt(offset).error();
  return std::unexpected(error_);
}

// The whole-text decoder's rules, a character at a time: line breaks are skipped
// anywhere, "=" closes a group of two or three characters (a second "=" must
// follow the first of a group of two), and only line breaks may follow padding.
Result<std::size_t> Base64PieceDecoder::feed(std::string_view piece, std::uint8_t* out) {
  if (failed_) return std::unexpected(error_);
  const char* s = piece.data();
  const std::size_t n = piece.size();
  std::size_t i = 0;
  std::size_t o = 0;
  auto writeGroup = [&](std::size_t bytes) {
    const std::uint32_t v = static_cast<std::uint32_t>(values_[0]) << 18 |
                            static_cast<std::uint32_t>(values_[1]) << 12 |
                            static_cast<std::uint32_t>(values_[2]) << 6 | values_[3];
    out[o] = static_cast<std::uint8_t>(v >> 16);
    if (bytes > 1) out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    if (bytes > 2) out[o + 2] = static_cast<std::uint8_t>(v);
    o += bytes;
    values_[0] = values_[1] = values_[2] = values_[3] = 0;
    taken_ = 0;
  };
  while (i < n) {
    if (phase_ == Phase::Groups && taken_ == 0) {
      const std::size_t taken = decodeWholeGroups(s + i, n - i, out + o);
      i += taken;
      o += taken / 4 * 3;
      at_ += taken;
      if (i == n) break;
    }
    const char c = s[i];
    const std::uint8_t v = decodeTables.value[static_cast<unsigned char>(c)];
    switch (phase_) {
      case Phase::Groups:
        if (v != notInAlphabet) {
          values_[taken_++] = v;
          if (taken_ == 4) writeGroup(3);
        } else if (c == '=' && taken_ >= 2) {
          if (taken_ == 3) {
            writeGroup(2);
            phase_ = Phase::AfterPad;
          } else {
            phase_ = Phase::SecondPad;
          }
        } else if (!isLineBreak(c)) {
          return failAt(at_);
        }
        break;
      case Phase::SecondPad:
        if (c == '=') {
          writeGroup(1);
          phase_ = Phase::AfterPad;
        } else if (!isLineBreak(c)) {
          return failAt(at_ - 1);  // where the whole-text decoder reports it
        }
        break;
      case Phase::AfterPad:
        if (!isLineBreak(c)) return failAt(at_);
        break;
    }
    ++i;
    ++at_;
  }
  return o;
}

Status Base64PieceDecoder::expectMore() {
  if (failed_) return std::unexpected(error_);
  if (phase_ == Phase::AfterPad) return std::unexpected(failAt(at_).error());
  return {};
}

Result<std::size_t> Base64PieceDecoder::finish(std::uint8_t*) {
  if (failed_) return std::unexpected(error_);
  if (phase_ == Phase::SecondPad) return failAt(at_);
  if (phase_ == Phase::Groups && taken_ != 0) return failAt(at_ - taken_);
  return std::size_t{0};
}

}  // namespace qorm2
