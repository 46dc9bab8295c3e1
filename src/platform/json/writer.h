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
  // rawValue re-emits a checked value in this writer's layout; strings (keys too)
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
