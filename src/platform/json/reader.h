// JSON reading with this program's rules, in memory that does not grow with the text.
//
// parse() checks the whole text once (one value, white space around it, nothing
// else) without building anything: a checked text is a Document whose values
// are views of their source text. An object's members and an array's elements
// are read on demand from that text, and what nobody asks for is only skipped,
// so reading a record costs what the record binds, not what the text holds.
// Strings without escapes are views into the source text (no copy, no size
// limit); escaped ones are decoded when asked for.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qorm2::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

namespace detail {
// What a Document keeps beside its text: strings decoded on demand, and where
// the long strings end that checking found free of escapes and bytes past
// ASCII, so that reading jumps over them and hands them out without scanning
// them again.
struct Side {
  Side() = default;
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side();  // wipes the decoded strings: an escaped key text is a secret like any other

  std::deque<std::string> decoded;
  std::vector<std::pair<const char*, const char*>> plainStrings;  // opening quote, past closing quote; in text order
  // endOfPlain returns the end of the listed string that opens at quote, or nullptr.
  const char* endOfPlain(const char* quote) const noexcept;
};
}  // namespace detail

class Members;
class Items;

// Value is one value of a checked text: its kind and its exact source text.
// It stays valid while the source text and the Document it came from live
// (also after the Document is moved).
class Value {
 public:
  Value() = default;

  Kind kind = Kind::Null;
  std::string_view raw;  // the exact source text of this value; empty for a default Value

  // boolean is true for the literal true.
  bool boolean() const noexcept { return kind == Kind::Bool && raw == "true"; }
  // text is a String's decoded contents (a view into the source when it holds
  // no escape and only valid UTF-8, else kept by the Document), a Number's
  // source text, and empty for other kinds. Lone surrogate escapes and each
  // byte of invalid UTF-8 become U+FFFD.
  std::string_view text() const;
  // decodeTo writes a String's decoded contents to out (replacing them).
  void decodeTo(std::string& out) const;
  // members and items read an Object's members and an Array's elements in
  // source order; for other kinds they are empty.
  Members members() const;
  Items items() const;

 private:
  friend class Document;
  friend class Members;
  friend class Items;
  Value(Kind k, std::string_view r, detail::Side* storage) : kind(k), raw(r), storage_(storage) {}
  detail::Side* storage_ = nullptr;
};

struct Member {
  // key is decoded: a view into the source, or, for a key with escapes, into the
  // reader's scratch space, valid until the reader moves on.
  std::string_view key;
  std::string_view rawKey;  // the exact source text of the key, quotes included
  Value value;
};

// Members reads an object's members one at a time: `for (const Member& m : v.members())`.
class Members {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Member& operator*() const noexcept { return current_; }
    const Member* operator->() const noexcept { return &current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return at_ == nullptr; }

   private:
    friend class Members;
    iterator(const Value& object);
    void read();
    const char* at_ = nullptr;  // the next member's key, or the closing brace
    const char* end_ = nullptr;
    detail::Side* storage_ = nullptr;
    std::string scratch_;
    Member current_;
  };
  explicit Members(const Value& object) : object_(object) {}
  iterator begin() const { return iterator(object_); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  Value object_;
};

// Items reads an array's elements one at a time: `for (const Value& v : a.items())`.
class Items {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Value& operator*() const noexcept { return current_; }
    const Value* operator->() const noexcept { return &current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return at_ == nullptr; }

   private:
    friend class Items;
    iterator(const Value& array);
    void read();
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    Value current_;
  };
  explicit Items(const Value& array) : array_(array) {}
  iterator begin() const { return iterator(array_); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  Value array_;
};

inline Members Value::members() const { return Members(*this); }
inline Items Value::items() const { return Items(*this); }

// Document is a checked text and the decoded strings handed out from it. It
// keeps a view of the text, which must outlive it.
class Document {
 public:
  Value root() const noexcept { return Value(kind_, raw_, storage_.get()); }
  // valueOf gives back a value of this document from its source text (the `raw`
  // of a Value read from it earlier), so that a record can keep a nested value
  // as a plain view and read it later without checking it again.
  Value valueOf(std::string_view raw) const noexcept;

 private:
  friend Result<Document> parse(std::string_view text);
  Kind kind_ = Kind::Null;
  std::string_view raw_;
  std::unique_ptr<detail::Side> storage_ = std::make_unique<detail::Side>();
};

// maxNestingDepth is the deepest nesting of arrays and objects that parse accepts.
inline constexpr std::size_t maxNestingDepth = 10000;

// parse checks one JSON text (RFC 8259, nothing but white space around the
// value) in one pass and in memory that does not grow with the text (a byte per
// open bracket). It fails on the first fault with a lower-case message that
// names the character and what was expected there, for example
// "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value" or
// "invalid character '[' exceeded max depth".
[[nodiscard]] Result<Document> parse(std::string_view text);

// appendStringContents appends the decoded contents of a checked string (its
// text between the quotes) to out, as Value::text() decodes them: lone or
// mismatched surrogate escapes and each byte of invalid UTF-8 become U+FFFD.
void appendStringContents(std::string_view contents, std::string& out);

// check is parse without the Document.
[[nodiscard]] Status check(std::string_view text);

// cannotContinue tells whether text has a fault before its end, so that no
// bytes that follow could make it a JSON text: parse() of text and of text with
// anything after it fails with the same message. A valid text, or one that is
// only cut short (within a number, a literal, a string or an escape), can go on.
[[nodiscard]] bool cannotContinue(std::string_view text);

}  // namespace qorm2::json
