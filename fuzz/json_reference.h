// The JSON reader that this program used before it learned to skip: a strict
// parser that builds a node for every value and decodes every string. The
// fuzz targets hold the skipping reader to it: same texts accepted, same
// messages, same values.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/reader.h"
#include "platform/json/scan.h"
#include "platform/text/utf8.h"

namespace qorm2::json::reference {

using json::Kind;
using json::maxNestingDepth;
using scan::hexValue;
using scan::isDigit;
using scan::isSpace;
using scan::skipPlainRun;

struct Member;

struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;
  std::string_view text;
  bool boolean = false;
  std::vector<Member> members;
  std::vector<Value> items;
};

struct Member {
  std::string_view key;
  std::string_view rawKey;
  Value value;
};

struct Tree {
  Value root;
  std::deque<std::string> storage;
};

// quoteChar names a byte in an error message the way users of Go tools know it:
// the byte taken as a code point, printable ones as themselves, others escaped.
inline std::string quoteChar(unsigned char c) {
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
        utf8::append(inner, c);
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
inline Status Parser::parseString(std::string_view& raw, std::string_view& text) {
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
      std::size_t len = utf8::sequenceLength(reinterpret_cast<const unsigned char*>(s_ + j), n_ - j);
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
inline std::string_view Parser::decodeString(std::size_t begin, std::size_t end) {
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
                utf8::append(out, 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00));
                j += 6;
                break;
              }
            }
            r = 0xfffd;
          }
          utf8::append(out, r);
          break;
        }
        default:
          out += e;
          break;  // '"', '\\' and '/'
      }
    } else {
      std::size_t len = utf8::sequenceLength(reinterpret_cast<const unsigned char*>(s_ + j), end - j);
      if (len == 0) {
        out += utf8::replacement;
        j += 1;
      } else {
        out.append(s_ + j, len);
        j += len;
      }
    }
  }
  return out;
}

inline Status Parser::parseNumber(Value& v) {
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

inline Status Parser::parseLiteral(std::string_view word, std::string_view context) {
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
inline Status Parser::beginValue(Value& v, std::vector<Value*>& open, bool& opened) {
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
inline Status Parser::beginMember(Value& object, Value*& target) {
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

inline Status Parser::run(Value& root) {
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


// parse builds the whole tree of a text into `tree` (which must not move while
// its values are in use).
inline Status parse(std::string_view text, Tree& tree) {
  Parser parser(text, tree.storage);
  return parser.run(tree.root);
}

}  // namespace qorm2::json::reference
