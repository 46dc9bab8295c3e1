// JSON reading and writing with this program's rules.
//
// Reading: parse() checks the whole text first (one value, whitespace around it,
// nothing else), then records bind their fields with readObject(): keys match
// fields without regard to letter case (ASCII, plus the Kelvin sign for 'k' and
// the long s for 's'), the last occurrence wins, null
// leaves a field unchanged, unknown keys are ignored, a wrong type, a number with
// a fraction or exponent for an integer field, or a number out of range is an
// error. Strings without escapes are views into the source text (no copy, no
// size limit); escaped ones are decoded into the Document's own storage.
//
// Writing: Writer emits compact text (indent 0) or the indented layout with
// `indent` spaces per level. Strings escape '"', '\\', control characters,
// '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029 and every
// byte of invalid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.h"

namespace qorm2::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;         // the exact source text of this value
  std::string_view text;        // String: decoded contents; Number: same as raw
  bool boolean = false;         // Bool
  std::vector<Member> members;  // Object, in source order
  std::vector<Value> items;     // Array
};

struct Member {
  std::string_view key;     // decoded
  std::string_view rawKey;  // the exact source text of the key, quotes included
  Value value;
};

// Document owns a parsed value and the decoded text of escaped strings. Views
// into the source text stay valid only while the source does; views into the
// Document stay valid while it lives, also after a move.
class Document {
 public:
  const Value& root() const noexcept { return root_; }

 private:
  friend Result<Document> parse(std::string_view text);
  Value root_;
  std::deque<std::string> storage_;
};

// maxNestingDepth is the deepest nesting of arrays and objects that parse accepts.
inline constexpr std::size_t maxNestingDepth = 10000;

// parse reads one JSON text (RFC 8259, nothing but white space around the value).
// It fails on the first fault with a lower-case message that names the character
// and what was expected there, for example "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value" or
// "invalid character '[' exceeded max depth". In decoded strings, lone surrogate
// escapes and each byte of invalid UTF-8 become U+FFFD.
[[nodiscard]] Result<Document> parse(std::string_view text);

// A record field bound to a destination. A string_view target points into the
// source text or the Document; a `const Value*` target receives the member's
// value (for nested records) and is left alone for null.
struct Field {
  std::string_view key;
  std::variant<std::string*, std::string_view*, std::int64_t*, std::uint32_t*, std::uint64_t*, bool*,
               const Value**>
      target;
};

// readObject binds the members of an object to fields. null leaves every field
// unchanged. Anything but an object or null is an error. A member of the wrong
// type does not stop the others from being set; the first such error is
// returned after all members were bound. `record` names the record in errors:
// "json: cannot unmarshal string into field Record.key of type int64",
// "json: cannot unmarshal number 1.5 into field Record.key of type int64".
// Integer fields take only plain integers in range; unsigned ones refuse a sign.
[[nodiscard]] Status readObject(const Value& value, std::span<const Field> fields, std::string_view record);

// appendString appends s as a quoted, escaped JSON string. It cannot fail.
void appendString(std::string& out, std::string_view s);

// Writer appends JSON text to `out`: compact (indent 0), or one member or element
// per line at depth * indent spaces, "key": value, and empty containers as {}
// and []. No line break follows the last closing bracket. The caller keeps the
// calls balanced (a key before each member value); the writer cannot fail.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  // base64 writes a string holding the base64 of data, encoded straight into the output.
  void base64(ByteView data);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void boolean(bool v);
  void null();
  // rawValue re-emits a parsed value in this writer's layout; strings (keys too)
  // and numbers keep their exact source text, escapes included, except that
  // '<' '>' '&' and U+2028/U+2029 inside them are escaped as everywhere else.
  void rawValue(const Value& v);

 private:
  void beforeValue();
  void beforeKey();
  void newline();
  std::string& out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;      // no element yet at this depth
  bool afterKey_ = false;  // a key was just written
};

}  // namespace qorm2::json
