// JSON reading and writing. The reader is a strict RFC 8259 parser without
// recursion (nesting is limited to maxNestingDepth levels); string contents are
// scanned 16 bytes at a time, so multi-megabyte base64 values cost little more
// than a memory read, and stay views into the source unless they hold escapes or
// invalid UTF-8. The writer appends straight into the caller's string.
#include "platform/json/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/text/base64.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorm2::json {
namespace {

// ---- UTF-8 -----------------------------------------------------------------

// utf8SequenceLength gives the length of the well-formed UTF-8 sequence that
// starts at p (1 to 4), or 0 when the byte at p starts none. Overlong forms,
// surrogates and values above U+10FFFF are not well-formed.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

constexpr char replacementUtf8[] = "\xef\xbf\xbd";

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// ---- Scanning helpers -------------------------------------------------------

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

// quoteChar names a byte in an error message the way users of Go tools know it:
// the byte taken as a code point, printable ones as themselves, others escaped.
std::string quoteChar(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string inner;
  switch (c) {
    case '\a':
      inner = "\\a";
      break;
    case '\b':
      inner = "\\b";
      break;
    case '\f':
      inner = "\\f";
      break;
    case '\n':
      inner = "\\n";
      break;
    case '\r':
      inner = "\\r";
      break;
    case '\t':
      inner = "\\t";
      break;
    case '\v':
      inner = "\\v";
      break;
    case '\\':
      inner = "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        inner = std::string("\\x") + hex[c >> 4] + hex[c & 15];
      } else if (c < 0x7f) {
        inner = std::string(1, static_cast<char>(c));
      } else if (c < 0xa1 || c == 0xad) {
        // C1 controls, no-break space and soft hyphen are not printable.
        inner = std::string("\\u00") + hex[c >> 4] + hex[c & 15];
      } else {
        appendUtf8(inner, c);
      }
  }
  return "'" + inner + "'";
}

// ---- Parser -----------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view text, std::deque<std::string>& storage)
      : s_(text.data()), n_(text.size()), storage_(storage) {}

  Status run(Value& root);

 private:
  bool atEnd() const noexcept { return i_ >= n_; }
  void skipSpace() noexcept {
    while (i_ < n_ && isSpace(s_[i_])) ++i_;
  }
  std::unexpected<Error> unexpectedEnd() const { return fail("unexpected end of JSON input"); }
  std::unexpected<Error> invalid(std::string_view context) const {
    if (atEnd()) return unexpectedEnd();
    return fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                std::string(context));
  }
  // invalidOrCut is for tokens that the end of the text cuts short (a literal, a
  // number, an escape): the end reads as a space there, as Go's scanner has it.
  std::unexpected<Error> invalidOrCut(std::string_view context) const {
    if (atEnd()) return fail("invalid character ' ' " + std::string(context));
    return invalid(context);
  }

  Status parseString(std::string_view& raw, std::string_view& text);
  std::string_view decodeString(std::size_t begin, std::size_t end);
  Status parseNumber(Value& v);
  Status parseLiteral(std::string_view word, std::string_view context);
  Status beginValue(Value& v, std::vector<Value*>& open, bool& opened);
  Status beginMember(Value& object, Value*& target);

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::deque<std::string>& storage_;
};

// parseString reads a string starting at the opening quote. Strings without
// escapes and with valid UTF-8 are returned as views into the source.
Status Parser::parseString(std::string_view& raw, std::string_view& text) {
  const std::size_t begin = i_;
  std::size_t j = i_ + 1;
  bool needsDecoding = false;
  for (;;) {
    j = skipPlainRun(s_, n_, j);
    if (j >= n_) {
      i_ = j;
      return unexpectedEnd();
    }
    auto c = static_cast<unsigned char>(s_[j]);
    if (c == '"') break;
    if (c == '\\') {
      needsDecoding = true;
      if (j + 1 >= n_) {
        i_ = n_;
        return invalidOrCut("in string escape code");
      }
      char e = s_[j + 1];
      if (e == 'u') {
        for (std::size_t k = 2; k < 6; ++k) {
          i_ = j + k;
          if (atEnd() || hexValue(s_[i_]) < 0) return invalidOrCut("in \\u hexadecimal character escape");
        }
        j += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                 e == 't') {
        j += 2;
      } else {
        i_ = j + 1;
        return invalid("in string escape code");
      }
    } else if (c < 0x20) {
      i_ = j;
      return invalid("in string literal");
    } else {
      std::size_t len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(s_ + j), n_ - j);
      if (len == 0) {
        needsDecoding = true;  // each stray byte becomes U+FFFD
        len = 1;
      }
      j += len;
    }
  }
  i_ = j + 1;
  raw = std::string_view(s_ + begin, i_ - begin);
  text = needsDecoding ? decodeString(begin + 1, j) : std::string_view(s_ + begin + 1, j - begin - 1);
  return {};
}

// decodeString decodes string contents that were already checked by parseString.
// Lone or mismatched surrogate escapes and bytes of invalid UTF-8 become U+FFFD.
std::string_view Parser::decodeString(std::size_t begin, std::size_t end) {
  std::string& out = storage_.emplace_back();
  out.reserve(end - begin);
  auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 4 | static_cast<char32_t>(hexValue(s_[at + k]));
    return v;
  };
  std::size_t j = begin;
  while (j < end) {
    std::size_t run = skipPlainRun(s_, end, j);
    out.append(s_ + j, run - j);
    j = run;
    if (j >= end) break;
    auto c = static_cast<unsigned char>(s_[j]);
    if (c == '\\') {
      char e = s_[j + 1];
      j += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = hex4(j);
          j += 4;
          if (r >= 0xd800 && r < 0xe000) {
            // A high surrogate followed by a low one makes a pair; anything else
            // is replaced, and a following escape is decoded on its own.
            if (r < 0xdc00 && j + 6 <= end && s_[j] == '\\' && s_[j + 1] == 'u') {
              char32_t low = hex4(j + 2);
              if (low >= 0xdc00 && low < 0xe000) {
                appendUtf8(out, 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00));
                j += 6;
                break;
              }
            }
            r = 0xfffd;
          }
          appendUtf8(out, r);
          break;
        }
        default:
          out += e;
          break;  // '"', '\\' and '/'
      }
    } else {
      std::size_t len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(s_ + j), end - j);
      if (len == 0) {
        out += replacementUtf8;
        j += 1;
      } else {
        out.append(s_ + j, len);
        j += len;
      }
    }
  }
  return out;
}

Status Parser::parseNumber(Value& v) {
  const std::size_t begin = i_;
  if (s_[i_] == '-') {
    ++i_;
    if (atEnd() || !isDigit(s_[i_])) return invalidOrCut("in numeric literal");
  }
  // A leading zero stands alone; a digit after it is caught by the caller as
  // a character after the value.
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n_ && isDigit(s_[i_])) ++i_;
  }
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    if (atEnd() || !isDigit(s_[i_])) return invalidOrCut("after decimal point in numeric literal");
    while (i_ < n_ && isDigit(s_[i_])) ++i_;
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (atEnd() || !isDigit(s_[i_])) return invalidOrCut("in exponent of numeric literal");
    while (i_ < n_ && isDigit(s_[i_])) ++i_;
  }
  v.kind = Kind::Number;
  v.raw = v.text = std::string_view(s_ + begin, i_ - begin);
  return {};
}

Status Parser::parseLiteral(std::string_view word, std::string_view context) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    ++i_;
    if (atEnd() || s_[i_] != word[k])
      return invalidOrCut(std::string(context) + " (expecting '" + word[k] + "')");
  }
  ++i_;
  return {};
}

// beginValue reads a value at the current position (after white space). An
// array or object is left open on the stack, its members to follow.
Status Parser::beginValue(Value& v, std::vector<Value*>& open, bool& opened) {
  opened = false;
  if (atEnd()) return unexpectedEnd();
  const std::size_t begin = i_;
  switch (s_[i_]) {
    case '{':
    case '[':
      if (open.size() >= maxNestingDepth) return invalid("exceeded max depth");
      v.kind = s_[i_] == '{' ? Kind::Object : Kind::Array;
      v.raw = std::string_view(s_ + begin, 1);
      ++i_;
      open.push_back(&v);
      opened = true;
      return {};
    case '"':
      v.kind = Kind::String;
      return parseString(v.raw, v.text);
    case 't':
      v.kind = Kind::Bool;
      v.boolean = true;
      if (auto s = parseLiteral("true", "in literal true"); !s) return s;
      break;
    case 'f':
      v.kind = Kind::Bool;
      if (auto s = parseLiteral("false", "in literal false"); !s) return s;
      break;
    case 'n':
      v.kind = Kind::Null;
      if (auto s = parseLiteral("null", "in literal null"); !s) return s;
      break;
    default:
      if (s_[i_] == '-' || isDigit(s_[i_])) return parseNumber(v);
      return invalid("looking for beginning of value");
  }
  v.raw = std::string_view(s_ + begin, i_ - begin);
  return {};
}

// beginMember reads `"key" :` and the white space after it, and returns the new
// member's value slot.
Status Parser::beginMember(Value& object, Value*& target) {
  if (atEnd()) return unexpectedEnd();
  if (s_[i_] != '"') return invalid("looking for beginning of object key string");
  Member& m = object.members.emplace_back();
  std::string_view raw;
  if (auto s = parseString(raw, m.key); !s) return s;
  m.rawKey = raw;
  skipSpace();
  if (atEnd()) return unexpectedEnd();
  if (s_[i_] != ':') return invalid("after object key");
  ++i_;
  skipSpace();
  target = &m.value;
  return {};
}

Status Parser::run(Value& root) {
  // Every open container is the last element of its parent, and a parent gains
  // no element while a child is open, so these pointers stay valid.
  std::vector<Value*> open;
  Value* target = &root;
  skipSpace();
  for (;;) {
    bool opened = false;
    if (auto s = beginValue(*target, open, opened); !s) return s;
    if (opened) {
      Value& container = *open.back();
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      const char close = container.kind == Kind::Object ? '}' : ']';
      if (s_[i_] != close) {
        if (container.kind == Kind::Object) {
          if (auto s = beginMember(container, target); !s) return s;
        } else {
          target = &container.items.emplace_back();
        }
        continue;
      }
      ++i_;
      container.raw =
          std::string_view(container.raw.data(), static_cast<std::size_t>(s_ + i_ - container.raw.data()));
      open.pop_back();
    }
    // A value is complete: close containers or move to the next element.
    for (;;) {
      skipSpace();
      if (open.empty()) {
        if (!atEnd()) return invalid("after top-level value");
        return {};
      }
      Value& container = *open.back();
      if (atEnd()) return unexpectedEnd();
      const bool isObject = container.kind == Kind::Object;
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        skipSpace();
        if (isObject) {
          if (auto s = beginMember(container, target); !s) return s;
        } else {
          target = &container.items.emplace_back();
        }
        break;
      }
      if (c != (isObject ? '}' : ']')) {
        return invalid(isObject ? "after object key:value pair" : "after array element");
      }
      ++i_;
      container.raw =
          std::string_view(container.raw.data(), static_cast<std::size_t>(s_ + i_ - container.raw.data()));
      open.pop_back();
    }
  }
}

// ---- Binding ---------------------------------------------------------------

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

// foldRune maps the code point that starts at p to the ASCII letter it folds to
// under Unicode simple case folding, for the two non-ASCII letters that fold onto
// ASCII ones: KELVIN SIGN to 'k' and LATIN SMALL LETTER LONG S to 's'. Returns the
// folded byte and the bytes used; other bytes fold only between ASCII cases.
inline std::pair<char, std::size_t> foldAt(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 'A' && c <= 'Z') return {static_cast<char>(c + ('a' - 'A')), 1};
  if (c == 0xe2 && s.substr(i, 3) == "\xe2\x84\xaa") return {'k', 3};
  if (c == 0xc5 && s.substr(i, 2) == "\xc5\xbf") return {'s', 2};
  return {static_cast<char>(c), 1};
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = foldAt(a, i);
    auto [cb, nb] = foldAt(b, j);
    if (ca != cb) return false;
    // A folded multi-byte letter equals only the single ASCII letter, and the
    // reverse; two identical multi-byte sequences compare byte by byte.
    if (na != nb && na != 1 && nb != 1) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

struct Binder {
  std::string_view record;
  Status first;

  void typeError(std::string_view what, std::string_view key, std::string_view type) {
    if (!first) return;
    std::string msg = "json: cannot unmarshal ";
    msg.append(what).append(" into field ");
    if (!record.empty()) msg.append(record).append(".");
    msg.append(key).append(" of type ").append(type);
    first = fail(std::move(msg));
  }

  template <class Int>
  void readInteger(const Value& v, const Field& f, Int* out, std::string_view type) {
    if (v.kind != Kind::Number) return typeError(kindName(v.kind), f.key, type);
    std::string_view t = v.raw;
    Int value{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) {
      return typeError("number " + std::string(t), f.key, type);
    }
    *out = value;
  }

  void bind(const Value& v, const Field& f) {
    if (v.kind == Kind::Null) return;
    if (auto p = std::get_if<std::string*>(&f.target)) {
      if (v.kind != Kind::String) return typeError(kindName(v.kind), f.key, "string");
      (*p)->assign(v.text);
    } else if (auto p = std::get_if<std::string_view*>(&f.target)) {
      if (v.kind != Kind::String) return typeError(kindName(v.kind), f.key, "string");
      **p = v.text;
    } else if (auto p = std::get_if<std::int64_t*>(&f.target)) {
      readInteger(v, f, *p, "int64");
    } else if (auto p = std::get_if<std::uint32_t*>(&f.target)) {
      readInteger(v, f, *p, "uint32");
    } else if (auto p = std::get_if<std::uint64_t*>(&f.target)) {
      readInteger(v, f, *p, "uint64");
    } else if (auto p = std::get_if<bool*>(&f.target)) {
      if (v.kind != Kind::Bool) return typeError(kindName(v.kind), f.key, "bool");
      **p = v.boolean;
    } else if (auto p = std::get_if<const Value**>(&f.target)) {
      **p = &v;
    }
  }
};

// ---- Writing ----------------------------------------------------------------

// Bytes that a string cannot carry as they are: controls, '"', '\\', the HTML
// specials and every non-ASCII byte (checked as UTF-8 separately).
constexpr std::array<bool, 256> makeSpecialTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}
constexpr std::array<bool, 256> special = makeSpecialTable();

// skipSafeRun returns the first position at or after i whose byte is special.
inline std::size_t skipSafeRun(const char* p, std::size_t n, std::size_t i) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !special[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void appendEscapedByte(std::string& out, unsigned char c) {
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

inline bool isLineOrParagraphSeparator(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0xe2 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xa8 || static_cast<unsigned char>(p[2]) == 0xa9);
}

// appendRawString copies the source text of a parsed string (quotes included),
// escaping only the HTML specials and U+2028/U+2029: its escapes and bytes stay
// as they were written.
void appendRawString(std::string& out, std::string_view raw) {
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

// ---- Public entry points ---------------------------------------------------------

Result<Document> parse(std::string_view text) {
  Document doc;
  Parser parser(text, doc.storage_);
  if (auto s = parser.run(doc.root_); !s) return std::unexpected(s.error());
  return doc;
}

Status readObject(const Value& value, std::span<const Field> fields, std::string_view record) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Object) {
    std::string msg = "json: cannot unmarshal ";
    msg.append(kindName(value.kind))
        .append(" into value of type ")
        .append(record.empty() ? "object" : record);
    return fail(std::move(msg));
  }
  Binder binder{record, {}};
  for (const Member& m : value.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == m.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFold(f.key, m.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr) binder.bind(m.value, *match);
  }
  return binder.first;
}

void appendString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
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
    std::size_t len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p + i), n - i);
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

void Writer::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  newline();
  first_ = false;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::endObject() {
  --depth_;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::endArray() {
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
}

void Writer::beforeKey() {
  if (!first_) out_ += ',';
  newline();
  first_ = false;
}

void Writer::key(std::string_view k) {
  beforeKey();
  appendString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::base64(ByteView data) {
  beforeValue();
  out_ += '"';
  const std::size_t at = out_.size();
  out_.resize(at + base64EncodedSize(data.size()));
  base64EncodeTo(data, out_.data() + at);
  out_ += '"';
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::rawValue(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      null();
      return;
    case Kind::Bool:
      boolean(v.boolean);
      return;
    case Kind::Number:
      beforeValue();
      out_ += v.raw.empty() ? v.text : v.raw;
      return;
    case Kind::String:
      if (v.raw.empty()) return string(v.text);
      beforeValue();
      appendRawString(out_, v.raw);
      return;
    case Kind::Array:
      beginArray();
      for (const Value& item : v.items) rawValue(item);
      endArray();
      return;
    case Kind::Object:
      beginObject();
      for (const Member& m : v.members) {
        if (m.rawKey.empty()) {
          key(m.key);
        } else {
          beforeKey();
          appendRawString(out_, m.rawKey);
          out_ += indent_ > 0 ? ": " : ":";
          afterKey_ = true;
        }
        rawValue(m.value);
      }
      endObject();
      return;
  }
}

}  // namespace qorm2::json
