// JSON writing with this program's layout: compact text (indent 0) or the
// indented layout with `indent` spaces per level. Strings escape '"', '\\',
// control characters, '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029 and every byte of invalid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/json/reader.h"

namespace qorm2::json {

// appendString appends s as a quoted, escaped JSON string. It cannot fail.
// String is std::string or SecretText::String.
template <class String>
void appendString(String& out, std::string_view s);
extern template void appendString(std::string&, std::string_view);
extern template void appendString(SecretText::String&, std::string_view);

// BasicWriter appends JSON text to `out`: compact (indent 0), or one member or
// element per line at depth * indent spaces, "key": value, and empty containers
// as {} and []. No line break follows the last closing bracket. The caller keeps
// the calls balanced (a key before each member value); the writer cannot fail.
// Writer writes to a std::string, SecretWriter to a SecretText's string (for
// documents that carry secret keys).
template <class String>
class BasicWriter {
 public:
  explicit BasicWriter(String& out, int indent = 0) : out_(out), indent_(indent) {}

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
  // rawValue re-emits a checked value in this writer's layout; strings (keys too)
  // and numbers keep their exact source text, escapes included, except that
  // '<' '>' '&' and U+2028/U+2029 inside them are escaped as everywhere else.
  void rawValue(const Value& v);

 private:
  void beforeValue();
  void beforeKey();
  void newline();
  String& out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;      // no element yet at this depth
  bool afterKey_ = false;  // a key was just written
};

extern template class BasicWriter<std::string>;
extern template class BasicWriter<SecretText::String>;
using Writer = BasicWriter<std::string>;
using SecretWriter = BasicWriter<SecretText::String>;

}  // namespace qorm2::json
