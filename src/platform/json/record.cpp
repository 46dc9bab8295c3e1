// Record binding over the reader's lazy values: one pass over an object's
// members, nothing kept for the members that no field names.
#include "platform/json/record.h"

#include <charconv>
#include <vector>

namespace qorm2::json {
namespace {

// foldAt maps the code point that starts at s[i] to the ASCII letter it folds to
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
  // The last escaped string per string_view field, decoded once at the end so
  // that a key repeated a million times costs no more than once.
  std::vector<Value> pendingViews;

  void typeError(std::string_view what, std::string_view key, std::string_view type) {
    if (first) first = fail(typeErrorMessage(record, key, what, type));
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

  void bind(const Value& v, const Field& f, std::size_t index) {
    if (v.kind == Kind::Null) return;
    if (auto p = std::get_if<std::string*>(&f.target)) {
      if (v.kind != Kind::String) return typeError(kindName(v.kind), f.key, "string");
      v.decodeTo(**p);
    } else if (std::holds_alternative<std::string_view*>(f.target)) {
      if (v.kind != Kind::String) return typeError(kindName(v.kind), f.key, "string");
      pendingViews[index] = v;
    } else if (auto p = std::get_if<std::int64_t*>(&f.target)) {
      readInteger(v, f, *p, "int64");
    } else if (auto p = std::get_if<std::uint32_t*>(&f.target)) {
      readInteger(v, f, *p, "uint32");
    } else if (auto p = std::get_if<std::uint64_t*>(&f.target)) {
      readInteger(v, f, *p, "uint64");
    } else if (auto p = std::get_if<bool*>(&f.target)) {
      if (v.kind != Kind::Bool) return typeError(kindName(v.kind), f.key, "bool");
      **p = v.boolean();
    } else if (auto p = std::get_if<std::optional<Value>*>(&f.target)) {
      **p = v;
    }
  }
};

}  // namespace

bool keyMatches(std::string_view field, std::string_view key) { return field == key || equalFold(field, key); }

std::string_view kindName(Kind k) noexcept {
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

std::string typeErrorMessage(std::string_view record, std::string_view key, std::string_view what,
                             std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg.append(what).append(" into field ");
  if (!record.empty()) msg.append(record).append(".");
  msg.append(key).append(" of type ").append(type);
  return msg;
}

Status readObject(const Value& value, std::span<const Field> fields, std::string_view record) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Object) {
    std::string msg = "json: cannot unmarshal ";
    msg.append(kindName(value.kind)).append(" into value of type ").append(record.empty() ? "object" : record);
    return fail(std::move(msg));
  }
  Binder binder{record, {}, std::vector<Value>(fields.size())};
  for (const Member& m : value.members()) {
    std::size_t match = fields.size();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key == m.key) {
        match = k;
        break;
      }
    }
    if (match == fields.size()) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (equalFold(fields[k].key, m.key)) {
          match = k;
          break;
        }
      }
    }
    if (match != fields.size()) binder.bind(m.value, fields[match], match);
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (binder.pendingViews[k].kind == Kind::String) {
      **std::get_if<std::string_view*>(&fields[k].target) = binder.pendingViews[k].text();
    }
  }
  return binder.first;
}

}  // namespace qorm2::json
