// The JSON reader on hostile text: parse, bind a record with every field kind,
// and re-emit the parsed value (raw capture). Differential checks: the re-emitted
// text, compact and indented, parses to the same value, and a metadata record
// that was read writes out and reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "container/container.h"
#include "platform/json/json.h"

using namespace qorm2;

namespace {

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return a.boolean == b.boolean;
    case json::Kind::Number:
    case json::Kind::String:
      return a.text == b.text;
    case json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!sameValue(a.items[i], b.items[i])) return false;
      }
      return true;
    case json::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].key != b.members[i].key || !sameValue(a.members[i].value, b.members[i].value))
          return false;
      }
      return true;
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
  if (!again || !sameValue(root, again->root())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = json::parse(text);
  if (!document) {
    if (document.error().message.empty()) std::abort();
    return 0;
  }
  const json::Value& root = document->root();
  if (root.raw.data() < text.data() || root.raw.data() + root.raw.size() > text.data() + text.size())
    std::abort();

  // Every field kind, keys matched without regard to case.
  std::string s;
  std::string_view v;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool b = false;
  const json::Value* nested = nullptr;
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
