#include "container/file_kind.h"

#include <optional>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/scan.h"
#include "platform/text/base64.h"
#include "platform/text/escape.h"

namespace qorm2 {
namespace {

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && json::scan::isSpace(t[i])) ++i;
  return i;
}

// stringEnd returns the position past the closing quote of the string whose
// opening quote is at i, or nothing when the text ends or faults first.
std::optional<std::size_t> stringEnd(std::string_view t, std::size_t i) {
  std::size_t j = i + 1;
  for (;;) {
    j = json::scan::skipStringBody(t.data(), t.size(), j);
    if (j >= t.size()) return std::nullopt;
    if (t[j] == '"') return j + 1;
    if (t[j] != '\\') return std::nullopt;  // a control character
    j += 2;
  }
}

// valueEnd returns the position past the value that starts at i, or nothing
// when the text ends within it or faults in a way this walk sees.
std::optional<std::size_t> valueEnd(std::string_view t, std::size_t i) {
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !json::scan::isSpace(t[i])) ++i;
    if (i >= t.size()) return std::nullopt;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      auto end = stringEnd(t, i);
      if (!end) return std::nullopt;
      i = *end;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::nullopt;
}

// topLevelKeys returns the keys (decoded) of the members of the object that t
// begins with, as far as t goes before its end or a fault; nothing when t does
// not begin with an object.
std::optional<std::vector<std::string>> topLevelKeys(std::string_view t) {
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<std::string> keys;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const auto keyEnd = stringEnd(t, i);
    if (!keyEnd) break;
    const std::string_view quoted = t.substr(i, *keyEnd - i);
    if (quoted.find('\\') == std::string_view::npos) {
      keys.emplace_back(quoted.substr(1, quoted.size() - 2));
    } else if (auto doc = json::parse(quoted)) {
      keys.emplace_back(doc->root().text());
    }
    i = skipSpace(t, *keyEnd);
    if (i >= t.size() || t[i] != ':') break;
    i = skipSpace(t, i + 1);
    if (i >= t.size()) break;
    const auto end = valueEnd(t, i);
    if (!end) break;
    i = skipSpace(t, *end);
    if (i >= t.size() || t[i] != ',') break;
    i = skipSpace(t, i + 1);
  }
  return keys;
}

// isMasterKeyText tells whether t, less the white space around it, is the
// base64 text of 32 bytes: a key file's content (the bytes are wiped at once).
bool isMasterKeyText(std::string_view t) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const std::size_t from = t.find_first_not_of(space);
  if (from == std::string_view::npos) return false;
  t = t.substr(from, t.find_last_not_of(space) + 1 - from);
  if (t.size() > 64) return false;
  auto key = base64DecodeSecret(t);
  return key && key->size() == 32;
}

}  // namespace

SealedKind sealedKindOf(std::string_view head, bool whole) {
  if (head.starts_with("QORM2S")) return SealedKind::Stream;
  if (const auto keys = topLevelKeys(head)) {
    auto hasAny = [&](std::initializer_list<std::string_view> names, bool anyCase) {
      for (const std::string& key : *keys) {
        for (std::string_view name : names) {
          if (anyCase ? json::keyMatches(name, key) : key == name) return true;
        }
      }
      return false;
    };
    // The records match their keys in any letter case; key files only exactly.
    if (hasAny({"ciphertext_b64"}, true)) return SealedKind::Container;
    if (hasAny({"container", "eph_x25519_pub_b64", "mlkem1024_ct_b64"}, true)) return SealedKind::Bundle;
    if (hasAny({"x25519_sec_b64", "mlkem1024_sec_b64"}, false)) return SealedKind::SecretKeyFile;
    if (hasAny({"x25519_pub_b64", "mlkem1024_pub_b64"}, false)) return SealedKind::PublicKeyFile;
    return SealedKind::Other;
  }
  if (whole && isMasterKeyText(head)) return SealedKind::MasterKeyFile;
  return SealedKind::Other;
}

std::string_view sealedKindName(SealedKind kind) noexcept {
  switch (kind) {
    case SealedKind::Container:
      return "container";
    case SealedKind::Bundle:
      return "sealed bundle";
    case SealedKind::Stream:
      return "stream file";
    case SealedKind::PublicKeyFile:
      return "public key file";
    case SealedKind::SecretKeyFile:
      return "secret key file";
    case SealedKind::MasterKeyFile:
      return "master key file";
    case SealedKind::Other:
      break;
  }
  return "";
}

std::string_view sealedKindUse(SealedKind kind) noexcept {
  switch (kind) {
    case SealedKind::Container:
      return "open it with unseal";
    case SealedKind::Bundle:
      return "open it with pq-unseal";
    case SealedKind::Stream:
      return "open it with open-stream";
    case SealedKind::PublicKeyFile:
      return "give it to pq-seal as -pub";
    case SealedKind::SecretKeyFile:
      return "give it to pq-unseal as -sec";
    case SealedKind::MasterKeyFile:
      return "give it as -keyfile";
    case SealedKind::Other:
      break;
  }
  return "";
}

Error wrongKind(std::string_view path, SealedKind kind) {
  return Error{escapeControls(path) + " is a " + std::string(sealedKindName(kind)) + ": " +
               std::string(sealedKindUse(kind))};
}

}  // namespace qorm2
