// Key files and bundles: the layouts are byte-exact, so everything goes through the JSON writer.
#include "pq/keyfiles.h"

#include <fmt/format.h>

#include <vector>

#include "platform/json/record.h"
#include "platform/json/writer.h"

#include "platform/text/base64.h"

namespace qorm2 {

namespace {

struct KeyFileText {
  std::string_view x;
  std::string_view ml;
};

// readKeyFileText parses an object whose values are all text and picks two members
// by exact key; the last occurrence wins and a missing member stays empty. Every
// member must be text or null, reported in the record reader's words; the first
// such error is returned after all members were read.
Result<KeyFileText> readKeyFileText(std::string_view text, json::Document& document, std::string_view xKey,
                                    std::string_view mlKey) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  document = std::move(*parsed);
  const json::Value root = document.root();
  if (root.kind != json::Kind::Object && root.kind != json::Kind::Null) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type key file", json::kindName(root.kind)));
  }
  Status first;
  KeyFileText out;
  json::Value x, ml;
  for (const json::Member& member : root.members()) {
    const json::Kind kind = member.value.kind;
    if (kind != json::Kind::String && kind != json::Kind::Null) {
      if (first) first = fail(json::typeErrorMessage("key file", member.key, json::kindName(kind), "string"));
      continue;
    }
    // A null value reads as the empty text, like a missing member.
    if (member.key == xKey) x = member.value;
    if (member.key == mlKey) ml = member.value;
  }
  if (!first) return std::unexpected(first.error());
  out.x = x.text();
  out.ml = ml.text();
  return out;
}

}  // namespace

std::string writeKeyFile(const std::map<std::string, std::string>& members) {
  std::string out;
  json::Writer writer(out, 2);
  writer.beginObject();
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.string(value);
  }
  writer.endObject();
  return out;
}

std::string writeCnsa2PublicKeyFile(ByteView xPub, ByteView mlPub) {
  return writeKeyFile({{"suite", std::string(cnsa2Suite)},
                       {"x25519_pub_b64", base64Encode(xPub)},
                       {"mlkem1024_pub_b64", base64Encode(mlPub)}});
}

SecretText writeCnsa2SecretKeyFile(ByteView xSec, ByteView mlSec) {
  // The keys are encoded straight into a text sized for the whole document, so
  // their base64 exists nowhere else; the members in writeKeyFile's byte order.
  SecretText out;
  out.str().reserve(base64EncodedSize(mlSec.size()) + base64EncodedSize(xSec.size()) + 128);
  json::SecretWriter writer(out.str(), 2);
  writer.beginObject();
  writer.key("mlkem1024_sec_b64");
  writer.base64(mlSec);
  writer.key("suite");
  writer.string(cnsa2Suite);
  writer.key("x25519_sec_b64");
  writer.base64(xSec);
  writer.endObject();
  return out;
}

Result<Cnsa2PublicKeys> readCnsa2PublicKeyFile(std::string_view text) {
  json::Document document;
  auto members = readKeyFileText(text, document, "x25519_pub_b64", "mlkem1024_pub_b64");
  if (!members) return std::unexpected(members.error());
  auto x = base64Decode(members->x);
  if (!x) return std::unexpected(x.error());
  auto ml = base64Decode(members->ml);
  if (!ml) return std::unexpected(ml.error());
  return Cnsa2PublicKeys{std::move(*x), std::move(*ml)};
}

Result<Cnsa2SecretKeys> readCnsa2SecretKeyFile(std::string_view text) {
  json::Document document;
  auto members = readKeyFileText(text, document, "x25519_sec_b64", "mlkem1024_sec_b64");
  if (!members) return std::unexpected(members.error());
  auto x = base64DecodeSecret(members->x);
  if (!x) return std::unexpected(x.error());
  auto ml = base64DecodeSecret(members->ml);
  if (!ml) return std::unexpected(ml.error());
  return Cnsa2SecretKeys{std::move(*x), std::move(*ml)};
}

Result<std::string> writeCnsa2Bundle(const Cnsa2Bundle& bundle) {
  auto container = json::parse(bundle.Container);
  if (!container) return std::unexpected(container.error());
  std::string out;
  out.reserve(bundle.Container.size() + bundle.MLKEM1024CTB64.size() + 512);
  json::Writer writer(out, 2);
  writer.beginObject();
  writer.key("format");
  writer.string(bundle.Format);
  writer.key("suite");
  writer.string(bundle.Suite);
  writer.key("kem");
  writer.string(bundle.KEM);
  writer.key("kdf");
  writer.string(bundle.KDF);
  writer.key("eph_x25519_pub_b64");
  writer.string(bundle.EphX25519PubB64);
  writer.key("mlkem1024_ct_b64");
  writer.string(bundle.MLKEM1024CTB64);
  writer.key("container");
  writer.rawValue(container->root());
  writer.endObject();
  return out;
}

Status parseCnsa2Bundle(std::string_view text, json::Document& document, Cnsa2Bundle& out) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  document = std::move(*parsed);
  return readCnsa2Bundle(document, out);
}

Status readCnsa2Bundle(const json::Document& document, Cnsa2Bundle& out) {
  std::optional<json::Value> container;
  const json::Field fields[] = {
      {"format", &out.Format},
      {"suite", &out.Suite},
      {"kem", &out.KEM},
      {"kdf", &out.KDF},
      {"eph_x25519_pub_b64", &out.EphX25519PubB64},
      {"mlkem1024_ct_b64", &out.MLKEM1024CTB64},
      {"container", &container},
  };
  auto status = json::readObject(document.root(), fields, "Cnsa2Bundle");
  if (container) out.Container = container->raw;
  return status;
}

Status readCnsa2BundleContainer(const json::Document& document, const Cnsa2Bundle& bundle,
                                Qorm2Container& out) {
  if (bundle.Container.empty()) return fail("unexpected end of JSON input");
  return readQorm2Container(document.valueOf(bundle.Container), out);
}

}  // namespace qorm2
