// Binding a checked JSON object to a record's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/json/reader.h"

namespace qorm2::json {

// A record field bound to a destination. A string_view target points into the
// source text or the Document; a Value target receives the member's value (for
// nested records) and is left alone for null.
struct Field {
  std::string_view key;
  std::variant<std::string*, std::string_view*, std::int64_t*, std::uint32_t*, std::uint64_t*, bool*,
               std::optional<Value>*>
      target;
};

// readObject binds the members of an object to fields: keys match fields without
// regard to letter case (ASCII, plus the Kelvin sign for 'k' and the long s for
// 's'; an exact match is preferred), the last occurrence wins, null leaves a
// field unchanged and members no field asks for are skipped unread. null as the
// whole value leaves every field unchanged; anything else but an object is an
// error. A member of the wrong type does not stop the others from being set; the
// first such error is returned after all members were bound. `record` names the
// record in errors:
// "json: cannot unmarshal string into field Record.key of type int64",
// "json: cannot unmarshal number 1.5 into field Record.key of type int64".
// Integer fields take only plain integers in range; unsigned ones refuse a sign.
// Memory: one decoded copy per bound string field that holds escapes.
[[nodiscard]] Status readObject(const Value& value, std::span<const Field> fields, std::string_view record);

// keyMatches tells whether readObject binds a member with this (decoded) key to
// the field named `field`, when no other field's name equals the key exactly.
bool keyMatches(std::string_view field, std::string_view key);

// typeErrorMessage is the message readObject gives for a member of the wrong
// type: `what` is the kind found ("number", or "number 1.5" for a number out of
// range), `type` the field's type name.
std::string typeErrorMessage(std::string_view record, std::string_view key, std::string_view what,
                             std::string_view type);

// kindName names a kind in those messages: "null", "bool", "number", "string",
// "array" or "object".
std::string_view kindName(Kind kind) noexcept;

}  // namespace qorm2::json
