// The JSON reader. Checking is a strict RFC 8259 scan without recursion that
// keeps one byte per open bracket and builds nothing; string contents are
// scanned 16 bytes at a time, so multi-megabyte values cost little more than a
// memory read. Reading a checked text needs no checks: members and elements are
// found with the same kind of scans, and a value nobody reads is jumped over;
// long strings that checking found plain are not scanned a second time.
#include "platform/json/reader.h"

#include <algorithm>
#include <functional>
#include <string>

#include "platform/bytes.h"
#include "platform/json/scan.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace qorm2::json {
namespace {

using scan::hexValue;
using scan::isDigit;
using scan::isSpace;

// ---- Checking ---------------------------------------------------------------

class Checker {
 public:
  // plainStrings, when given, hears of every long string without escapes and
  // bytes past ASCII.
  explicit Checker(std::string_view text, std::vector<std::pair<const char*, const char*>>* plainStrings = nullptr)
      : s_(text.data()), n_(text.size()), plainStrings_(plainStrings) {}

  // run checks the whole text and returns the extent of the top-level value.
  Result<std::string_view> run();
  // position is where run() stopped: at or past the end when the text ran out.
  std::size_t position() const noexcept { return i_; }

 private:
  bool atEnd() const noexcept { return i_ >= n_; }
  void skipSpace() noexcept {
    while (i_ < n_ && isSpace(s_[i_])) ++i_;
  }
  std::unexpected<Error> unexpectedEnd() const { return fail("unexpected end of JSON input"); }
  std::unexpected<Error> invalid(std::string_view context) const {
    if (atEnd()) return unexpectedEnd();
    return fail("invalid character " + quoteGoRune(static_cast<unsigned char>(s_[i_])) + " " +
                std::string(context));
  }
  // invalidOrCut is for tokens that the end of the text cuts short (a literal, a
  // number, an escape): the end reads as a space there, as Go's scanner has it.
  std::unexpected<Error> invalidOrCut(std::string_view context) const {
    if (atEnd()) return fail("invalid character ' ' " + std::string(context));
    return invalid(context);
  }

  Status checkString();
  Status checkNumber();
  Status checkLiteral(std::string_view word, std::string_view context);
  Status beginValue(bool& opened);
  Status beginMember();

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string open_;  // '{' or '[' per open container, innermost last
  std::vector<std::pair<const char*, const char*>>* plainStrings_;
};

// Strings from this length on are listed when plain: shorter ones cost less to
// scan again than to look up.
constexpr std::size_t listedStringLength = 4096;

// checkString reads a string starting at the opening quote.
Status Checker::checkString() {
  const std::size_t open = i_;
  std::size_t j = i_ + 1;
  bool plain = true;  // no escape and no byte past ASCII so far
  for (;;) {
    j = plain ? scan::skipPlainRun(s_, n_, j) : scan::skipStringBody(s_, n_, j);
    if (j >= n_) {
      i_ = j;
      return unexpectedEnd();
    }
    const char c = s_[j];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) >= 0x80) {  // only stops a plain run
      plain = false;
      ++j;
      continue;
    }
    plain = false;
    if (c != '\\') {
      i_ = j;
      return invalid("in string literal");
    }
    if (j + 1 >= n_) {
      i_ = n_;
      return invalidOrCut("in string escape code");
    }
    const char e = s_[j + 1];
    if (e == 'u') {
      for (std::size_t k = 2; k < 6; ++k) {
        i_ = j + k;
        if (atEnd() || hexValue(s_[i_]) < 0) return invalidOrCut("in \\u hexadecimal character escape");
      }
      j += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      j += 2;
    } else {
      i_ = j + 1;
      return invalid("in string escape code");
    }
  }
  if (plain && plainStrings_ != nullptr && j - open >= listedStringLength) plainStrings_->emplace_back(s_ + open, s_ + j + 1);
  i_ = j + 1;
  return {};
}

Status Checker::checkNumber() {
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
  return {};
}

Status Checker::checkLiteral(std::string_view word, std::string_view context) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    ++i_;
    if (atEnd() || s_[i_] != word[k]) return invalidOrCut(std::string(context) + " (expecting '" + word[k] + "')");
  }
  ++i_;
  return {};
}

// beginValue reads a value at the current position (after white space). An
// array or object is left open, its members to follow.
Status Checker::beginValue(bool& opened) {
  opened = false;
  if (atEnd()) return unexpectedEnd();
  switch (s_[i_]) {
    case '{':
    case '[':
      if (open_.size() >= maxNestingDepth) return invalid("exceeded max depth");
      open_ += s_[i_];
      ++i_;
      opened = true;
      return {};
    case '"':
      return checkString();
    case 't':
      return checkLiteral("true", "in literal true");
    case 'f':
      return checkLiteral("false", "in literal false");
    case 'n':
      return checkLiteral("null", "in literal null");
    default:
      if (s_[i_] == '-' || isDigit(s_[i_])) return checkNumber();
      return invalid("looking for beginning of value");
  }
}

// beginMember reads `"key" :` and the white space after it.
Status Checker::beginMember() {
  if (atEnd()) return unexpectedEnd();
  if (s_[i_] != '"') return invalid("looking for beginning of object key string");
  if (auto s = checkString(); !s) return s;
  skipSpace();
  if (atEnd()) return unexpectedEnd();
  if (s_[i_] != ':') return invalid("after object key");
  ++i_;
  skipSpace();
  return {};
}

Result<std::string_view> Checker::run() {
  skipSpace();
  const std::size_t begin = i_;
  std::size_t end = 0;
  for (;;) {
    bool opened = false;
    if (auto s = beginValue(opened); !s) return std::unexpected(s.error());
    if (opened) {
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      const bool isObject = open_.back() == '{';
      if (s_[i_] != (isObject ? '}' : ']')) {
        if (isObject) {
          if (auto s = beginMember(); !s) return std::unexpected(s.error());
        }
        continue;
      }
      ++i_;
      open_.pop_back();
    }
    // A value is complete: close containers or move to the next element.
    for (;;) {
      if (open_.empty()) end = i_;
      skipSpace();
      if (open_.empty()) {
        if (!atEnd()) return invalid("after top-level value");
        return std::string_view(s_ + begin, end - begin);
      }
      if (atEnd()) return unexpectedEnd();
      const bool isObject = open_.back() == '{';
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        skipSpace();
        if (isObject) {
          if (auto s = beginMember(); !s) return std::unexpected(s.error());
        }
        break;
      }
      if (c != (isObject ? '}' : ']')) return invalid(isObject ? "after object key:value pair" : "after array element");
      ++i_;
      open_.pop_back();
    }
  }
}

// ---- Reading a checked text -------------------------------------------------

inline const char* skipSpace(const char* p, const char* end) noexcept {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// endOfString returns the position after the closing quote of the string that opens at p.
inline const char* endOfString(const char* p, const char* end, const detail::Side* side) noexcept {
  if (side != nullptr) {
    if (const char* listed = side->endOfPlain(p)) return listed;
  }
  std::size_t n = static_cast<std::size_t>(end - p);
  std::size_t i = 1;
  for (;;) {
    i = scan::skipToQuoteOrBackslash(p, n, i);
    if (i >= n) return end;  // not reached in a checked text
    if (p[i] == '"') return p + i + 1;
    i += 2;  // the escaped byte; a \u escape's hex digits need no care
  }
}

// endOfValue returns the position after the value that starts at p.
const char* endOfValue(const char* p, const char* end, const detail::Side* side) noexcept {
  switch (*p) {
    case '"':
      return endOfString(p, end, side);
    case '{':
    case '[': {
      std::size_t n = static_cast<std::size_t>(end - p);
      std::size_t depth = 0;
      std::size_t i = 0;
      for (;;) {
        i = scan::skipToStructural(p, n, i);
        if (i >= n) return end;  // not reached in a checked text
        const char c = p[i];
        if (c == '"') {
          i = static_cast<std::size_t>(endOfString(p + i, end, side) - p);
        } else if (c == '{' || c == '[') {
          ++depth;
          ++i;
        } else {
          ++i;
          if (--depth == 0) return p + i;
        }
      }
    }
    default:
      while (p < end && !isSpace(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
      return p;
  }
}

inline Kind kindAt(char c) noexcept {
  switch (c) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

// isPlain tells whether string contents read as they are: no escape and only
// well-formed UTF-8.
bool isPlain(std::string_view s) noexcept {
  std::size_t i = 0;
  for (;;) {
    i = scan::skipPlainRun(s.data(), s.size(), i);
    if (i >= s.size()) return true;
    if (s[i] == '\\') return false;
    const std::size_t len =
        utf8::sequenceLength(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i);
    if (len == 0) return false;
    i += len;
  }
}

}  // namespace

void appendStringContents(std::string_view in, std::string& out) {
  const char* s = in.data();
  const std::size_t end = in.size();
  out.reserve(out.size() + end);
  auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 4 | static_cast<char32_t>(hexValue(s[at + k]));
    return v;
  };
  std::size_t j = 0;
  while (j < end) {
    std::size_t run = scan::skipPlainRun(s, end, j);
    out.append(s + j, run - j);
    j = run;
    if (j >= end) break;
    auto c = static_cast<unsigned char>(s[j]);
    if (c == '\\') {
      char e = s[j + 1];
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
            if (r < 0xdc00 && j + 6 <= end && s[j] == '\\' && s[j + 1] == 'u') {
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
      std::size_t len = utf8::sequenceLength(reinterpret_cast<const unsigned char*>(s + j), end - j);
      if (len == 0) {
        out += utf8::replacement;
        j += 1;
      } else {
        out.append(s + j, len);
        j += len;
      }
    }
  }
}

namespace {

// decodeContents decodes checked string contents into out (replacing them).
void decodeContents(std::string_view in, std::string& out) {
  out.clear();
  appendStringContents(in, out);
}

inline std::string_view contentsOf(std::string_view rawString) noexcept {
  return rawString.substr(1, rawString.size() - 2);
}

}  // namespace

// ---- Values -------------------------------------------------------------------

std::string_view Value::text() const {
  if (kind == Kind::Number) return raw;
  if (kind != Kind::String) return {};
  const std::string_view contents = contentsOf(raw);
  if ((storage_ != nullptr && storage_->endOfPlain(raw.data()) != nullptr) || isPlain(contents)) return contents;
  std::string& out = storage_->decoded.emplace_back();
  decodeContents(contents, out);
  return out;
}

void Value::decodeTo(std::string& out) const {
  if (kind != Kind::String) {
    out.clear();
    return;
  }
  decodeContents(contentsOf(raw), out);
}

Members::iterator::iterator(const Value& object) : storage_(object.storage_) {
  if (object.kind != Kind::Object) return;
  end_ = object.raw.data() + object.raw.size();
  at_ = skipSpace(object.raw.data() + 1, end_);
  read();
}

void Members::iterator::read() {
  if (*at_ == '}') {
    at_ = nullptr;
    return;
  }
  const char* keyEnd = endOfString(at_, end_, storage_);
  current_.rawKey = std::string_view(at_, static_cast<std::size_t>(keyEnd - at_));
  const std::string_view contents = contentsOf(current_.rawKey);
  if (isPlain(contents)) {
    current_.key = contents;
  } else {
    decodeContents(contents, scratch_);
    current_.key = scratch_;
  }
  const char* p = skipSpace(keyEnd, end_);
  p = skipSpace(p + 1, end_);  // past ':'
  const char* valueEnd = endOfValue(p, end_, storage_);
  current_.value = Value(kindAt(*p), std::string_view(p, static_cast<std::size_t>(valueEnd - p)), storage_);
  p = skipSpace(valueEnd, end_);
  if (*p == ',') p = skipSpace(p + 1, end_);
  at_ = p;
}

Members::iterator& Members::iterator::operator++() {
  read();
  return *this;
}

Items::iterator::iterator(const Value& array) {
  if (array.kind != Kind::Array) return;
  current_.storage_ = array.storage_;
  end_ = array.raw.data() + array.raw.size();
  at_ = skipSpace(array.raw.data() + 1, end_);
  read();
}

void Items::iterator::read() {
  if (*at_ == ']') {
    at_ = nullptr;
    return;
  }
  const char* valueEnd = endOfValue(at_, end_, current_.storage_);
  current_.kind = kindAt(*at_);
  current_.raw = std::string_view(at_, static_cast<std::size_t>(valueEnd - at_));
  const char* p = skipSpace(valueEnd, end_);
  if (*p == ',') p = skipSpace(p + 1, end_);
  at_ = p;
}

Items::iterator& Items::iterator::operator++() {
  read();
  return *this;
}

// ---- Entry points -------------------------------------------------------------

detail::Side::~Side() {
  for (std::string& text : decoded) wipeText(text);
}

const char* detail::Side::endOfPlain(const char* quote) const noexcept {
  if (plainStrings.empty()) return nullptr;
  auto it = std::lower_bound(plainStrings.begin(), plainStrings.end(), quote,
                             [](const auto& listed, const char* q) { return std::less<const char*>()(listed.first, q); });
  return it != plainStrings.end() && it->first == quote ? it->second : nullptr;
}

Result<Document> parse(std::string_view text) {
  Document doc;
  auto root = Checker(text, &doc.storage_->plainStrings).run();
  if (!root) return std::unexpected(root.error());
  doc.kind_ = kindAt(root->front());
  doc.raw_ = *root;
  return doc;
}

Value Document::valueOf(std::string_view raw) const noexcept {
  if (raw.empty()) return {};
  return Value(kindAt(raw.front()), raw, storage_.get());
}

Status check(std::string_view text) {
  auto root = Checker(text).run();
  if (!root) return std::unexpected(root.error());
  return {};
}

bool cannotContinue(std::string_view text) {
  Checker checker(text);
  return !checker.run() && checker.position() < text.size();
}

}  // namespace qorm2::json
