// The JSON reader on hostile text: check, bind a record with every field kind,
// and re-emit the value (raw capture). Differential checks: the skipping reader
// and a full parse that builds every node accept and refuse the same texts with
// the same messages and read the same values; the re-emitted text, compact and
// indented, reads back to the same value; and a metadata record that was read
// writes out and reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "container/container.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "json_reference.h"

using namespace qorm2;

namespace {

// sameValue compares a value read lazily from a checked text with the node the
// reference parser built for it: kind, source text, decoded text and, in
// order, every member and element.
bool sameValue(const json::Value& a, const json::reference::Value& b) {
  if (a.kind != b.kind || a.raw.data() != b.raw.data() || a.raw.size() != b.raw.size()) return false;
  switch (a.kind) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return a.boolean() == b.boolean;
    case json::Kind::Number:
    case json::Kind::String: {
      std::string decoded;
      a.decodeTo(decoded);
      if (a.kind == json::Kind::String && decoded != b.text) return false;
      return a.text() == b.text;
    }
    case json::Kind::Array: {
      std::size_t i = 0;
      for (const json::Value& item : a.items()) {
        if (i >= b.items.size() || !sameValue(item, b.items[i])) return false;
        ++i;
      }
      return i == b.items.size();
    }
    case json::Kind::Object: {
      std::size_t i = 0;
      for (const json::Member& m : a.members()) {
        if (i >= b.members.size()) return false;
        const json::reference::Member& r = b.members[i];
        if (m.key != r.key || m.rawKey != r.rawKey || m.rawKey.data() != r.rawKey.data() ||
            !sameValue(m.value, r.value))
          return false;
        ++i;
      }
      return i == b.members.size();
    }
  }
  return false;
}

// sameShape compares two lazily read values by their decoded contents (for a
// text and its re-emitted form, which do not share source text).
bool sameShape(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return a.boolean() == b.boolean();
    case json::Kind::Number:
    case json::Kind::String:
      return a.text() == b.text();
    case json::Kind::Array: {
      auto i = a.items().begin();
      auto j = b.items().begin();
      for (; i != std::default_sentinel && j != std::default_sentinel; ++i, ++j) {
        if (!sameShape(*i, *j)) return false;
      }
      return i == std::default_sentinel && j == std::default_sentinel;
    }
    case json::Kind::Object: {
      auto i = a.members().begin();
      auto j = b.members().begin();
      for (; i != std::default_sentinel && j != std::default_sentinel; ++i, ++j) {
        if (i->key != j->key || !sameShape(i->value, j->value)) return false;
      }
      return i == std::default_sentinel && j == std::default_sentinel;
    }
  }
  return false;
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void checkReemit(const json::Value& root, int indent) {
  std::string out;
  json::Writer writer(out, indent);
  writer.rawValue(root);
  auto again = json::parse(out);
  if (!again || !sameShape(root, again->root())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The skipping reader and the full parse accept and refuse the same texts,
  // with the same message, and read the same values.
  json::reference::Tree tree;
  const Status full = json::reference::parse(text, tree);
  const Status skipped = json::check(text);
  if (full.has_value() != skipped.has_value()) std::abort();
  if (!full) {
    if (full.error().message.empty() || full.error().message != skipped.error().message) std::abort();
    auto document = json::parse(text);
    if (document || document.error().message != full.error().message) std::abort();
    return 0;
  }
  auto document = json::parse(text);
  if (!document) std::abort();
  const json::Value root = document->root();
  if (root.raw.data() < text.data() || root.raw.data() + root.raw.size() > text.data() + text.size())
    std::abort();
  if (!sameValue(root, tree.root)) std::abort();

  // Every field kind, keys matched without regard to case.
  std::string s;
  std::string_view v;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool b = false;
  std::optional<json::Value> nested;
  const json::Field fields[] = {{"s", &s},   {"v", &v}, {"i", &i64},   {"u", &u32},
                                {"w", &u64}, {"b", &b}, {"n", &nested}};
  (void)json::readObject(root, fields, "Fuzz");

  checkReemit(root, 0);
  checkReemit(root, 2);

  Qorm2Meta meta;
  if (readQorm2Meta(root, meta)) {
    std::string out;
    json::Writer writer(out);
    writeQorm2Meta(writer, meta);
    auto reread = json::parse(out);
    if (!reread) std::abort();
    Qorm2Meta back;
    if (!readQorm2Meta(reread->root(), back)) std::abort();
    if (back.OrigSize != meta.OrigSize || back.TS != meta.TS) std::abort();
    // Invalid UTF-8 is written as U+FFFD on purpose; valid text must come back unchanged.
    if (isValidUtf8(meta.Filename) && back.Filename != meta.Filename) std::abort();
    if (isValidUtf8(meta.Mime) && back.Mime != meta.Mime) std::abort();
  }
  return 0;
}
