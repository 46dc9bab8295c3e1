// The JSON writer: appends straight into the caller's string, strings scanned
// 16 bytes at a time for the bytes that need escaping.
#include "platform/json/writer.h"

#include <array>
#include <charconv>

#include "platform/json/scan.h"
#include "platform/text/base64.h"
#include "platform/text/utf8.h"

namespace qorm2::json {
namespace {


// ---- Writing ----------------------------------------------------------------

// Bytes that a string cannot carry as they are: controls, '"', '\\', the HTML
// specials and every non-ASCII byte (checked as UTF-8 separately).
constexpr std::array<bool, 256> makeSpecialTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}
// The vector loop in skipSafeRun spells out this same set of bytes and the table serves its tail,
// so a change to one needs the same change in the other. Otherwise a byte's escaping would depend
// on where it stands in the string.
constexpr std::array<bool, 256> special = makeSpecialTable();

// skipSafeRun returns the first position at or after i whose byte is special.
inline std::size_t skipSafeRun(const char* p, std::size_t n, std::size_t i) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // The compare is signed, so bytes from 0x80 on count as negative and "less than 0x20" catches
  // them along with the controls.
  const __m128i space = _mm_set1_epi8(0x20);
  // The subtraction is unsigned, so i must not be greater than n on entry.
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // The lowest set bit is the earliest byte: a mask of 0x0048 has bits 3 and 6 set and gives i +
    // 3.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !special[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

template <class String>
void appendEscapedByte(String& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(esc, sizeof esc);
    }
  }
}

// Reads three bytes without a length, so the caller must first know that p has that many left.
inline bool isLineOrParagraphSeparator(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0xe2 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xa8 || static_cast<unsigned char>(p[2]) == 0xa9);
}

// appendRawString copies the source text of a parsed string (quotes included),
// escaping only the HTML specials and U+2028/U+2029: its escapes and bytes stay
// as they were written.
template <class String>
void appendRawString(String& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t run = i;
    while (run < raw.size()) {
      auto c = static_cast<unsigned char>(raw[run]);
      if (c == '<' || c == '>' || c == '&' ||
          (c == 0xe2 && run + 2 < raw.size() && isLineOrParagraphSeparator(&raw[run])))
        break;
      ++run;
    }
    out.append(raw.data() + i, run - i);
    if (run == raw.size()) break;
    auto c = static_cast<unsigned char>(raw[run]);
    // An 0xe2 ends a run only when it begins one of the two separators, so the third byte alone
    // tells which; other sequences starting with 0xe2 stay inside the run.
    if (c == 0xe2) {
      out += static_cast<unsigned char>(raw[run + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i = run + 3;
    } else {
      appendEscapedByte(out, c);
      i = run + 1;
    }
  }
}

}  // namespace

template <class String>
void appendString(String& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  // A lower bound for long strings: the contents plus two quotes. Escapes can still make the
  // string grow further.
  if (n > 4096) out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = skipSafeRun(p, n, i);
    out.append(p + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      appendEscapedByte(out, c);
      ++i;
      continue;
    }
    std::size_t len = utf8::sequenceLength(reinterpret_cast<const unsigned char*>(p + i), n - i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && isLineOrParagraphSeparator(p + i)) {
      out += static_cast<unsigned char>(p[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(p + i, len);
      i += len;
    }
  }
  out += '"';
}

// Uses the current depth_, so callers change depth_ before calling: depth 2 with an indent of 2
// gives four spaces. An indent of zero or less keeps the output on one line.
template <class String>
void BasicWriter<String>::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
}

template <class String>
void BasicWriter<String>::beforeValue() {
  // beforeKey already wrote the comma and line break for this member, so its value follows the
  // colon directly.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  newline();
  first_ = false;
}

template <class String>
void BasicWriter<String>::beginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  // first_ is a single flag, not one per level. Opening a container sets it, and closing one
  // clears it, because the closed container is itself an element of its parent and the next
  // sibling needs a comma.
  first_ = true;
}

template <class String>
void BasicWriter<String>::endObject() {
  // Depth drops first so that the closing brace lines up with the line that opened the object. If
  // nothing was written inside, first_ is still true and the result is a plain {}.
  --depth_;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
}

template <class String>
void BasicWriter<String>::beginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

template <class String>
void BasicWriter<String>::endArray() {
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
}

template <class String>
void BasicWriter<String>::beforeKey() {
  if (!first_) out_ += ',';
  newline();
  first_ = false;
}

template <class String>
void BasicWriter<String>::key(std::string_view k) {
  beforeKey();
  appendString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

template <class String>
void BasicWriter<String>::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

template <class String>
void BasicWriter<String>::base64(ByteView data) {
  beforeValue();
  out_ += '"';
  // An offset rather than a pointer, because resize may move the buffer. The encoder then writes
  // in place, and the base64 alphabet needs no escaping.
  const std::size_t at = out_.size();
  out_.resize(at + base64EncodedSize(data.size()));
  base64EncodeTo(data, out_.data() + at);
  out_ += '"';
}

template <class String>
void BasicWriter<String>::integer(std::int64_t v) {
  beforeValue();
  // The longest int64 text is 20 characters, sign included, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

template <class String>
void BasicWriter<String>::uinteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

template <class String>
void BasicWriter<String>::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

template <class String>
void BasicWriter<String>::null() {
  beforeValue();
  out_ += "null";
}

// Rebuilds the layout with this writer's indentation while keeping scalars as written: a number
// 1.50 stays 1.50. Each nested container is one more level of recursion.
template <class String>
void BasicWriter<String>::rawValue(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      null();
      return;
    case Kind::Bool:
      boolean(v.boolean());
      return;
    case Kind::Number:
      beforeValue();
      out_ += v.raw;
      return;
    case Kind::String:
      beforeValue();
      appendRawString(out_, v.raw);
      return;
    case Kind::Array:
      beginArray();
      for (const Value& item : v.items()) rawValue(item);
      endArray();
      return;
    case Kind::Object:
      beginObject();
      for (const Member& m : v.members()) {
        beforeKey();
        // rawKey brings its own quotes and escapes, so key() is bypassed and its colon and
        // afterKey_ steps are repeated here. Repeated keys are all written, in source order.
        appendRawString(out_, m.rawKey);
        out_ += indent_ > 0 ? ": " : ":";
        afterKey_ = true;
        rawValue(m.value);
      }
      endObject();
      return;
  }
}

// The template bodies live in this source file, so another string type needs its own
// instantiations here to link.
template void appendString(std::string&, std::string_view);
template void appendString(SecretText::String&, std::string_view);
template class BasicWriter<std::string>;
template class BasicWriter<SecretText::String>;

}  // namespace qorm2::json
