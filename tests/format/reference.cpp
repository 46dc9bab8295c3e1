/*
 * Makes and opens sealed containers, chunked streams, hybrid bundles and Shamir shares from
 * explicit inputs; no randomness is drawn here, so equal inputs give equal bytes. The makers throw
 * on inputs of the wrong shape, while the openers return an error text, and the order of their
 * checks decides which text a damaged file gets. Makers and openers share the helpers for keys,
 * nonces and most associated data, so a change there moves both sides together. For a passphrase
 * or a bundle, the key is derived first by passphraseKey or bundleKey and then handed to
 * openContainer.
 */
#include "format/reference.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "crypto/mlkem1024.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/x25519.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace qorm2::formatref {

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Unwraps a result, or throws with the caller's label before the library's message. It suits steps
// whose failure means bad arguments; the openers test results themselves where a damaged file can
// cause the failure.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void must(Status s, std::string_view what) {
  if (!s) die(std::string(what) + ": " + s.error().message);
}

Bytes toBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// Appends the most significant byte first: 256 becomes 00 00 01 00.
void putBE32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Reads four bytes without a bounds check, so callers compare the size first.
std::uint32_t getBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Only ASCII letters are changed, independent of the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// member looks a record field up the way records are read: without regard to
// letter case, the last occurrence winning, null counting as absent.
std::optional<json::Value> member(const json::Value& object, std::string_view key) {
  std::optional<json::Value> found;
  for (const json::Member& m : object.members()) {
    // Only the stored name is lowered, so callers must pass the key in lower case. A later null
    // does not cancel an earlier value, because it is skipped and not stored.
    if (lower(m.key) == key && m.value.kind != json::Kind::Null) found = m.value;
  }
  return found;
}
// An absent member and one of another type both come back as an empty string, so the callers'
// value and length checks deal with them.
std::string textMember(const json::Value& object, std::string_view key) {
  const auto v = member(object, key);
  return v && v->kind == json::Kind::String ? std::string(v->text()) : std::string();
}
// An absent or non-numeric member reads as 0; passphraseKey takes that as a request for the
// default.
std::int64_t intMember(const json::Value& object, std::string_view key) {
  const auto v = member(object, key);
  return v && v->kind == json::Kind::Number ? std::stoll(std::string(v->text())) : 0;
}

// The base64 salt is appended to one of these to form a container's associated data. makeContainer
// writes it and openContainer rebuilds it, so both must use the same constants.
const std::string_view xchachaPrefix = "QORM2|v2|xchacha20poly1305|";
const std::string_view fipsPrefix = "QORM2|v2|aes256gcm-fips|";
const std::string_view authFailed = "authentication failed: invalid key, passphrase, or tampered ciphertext";

// The hash and the info string differ between the modes, so one master key and salt do not lead to
// the same subkey in both. The salt gives each container its own subkey under a shared master key.
Bytes containerSubkey(ByteView masterKey, ByteView salt, bool fips) {
  auto key = fips ? hkdfSha384(masterKey, salt, asBytes("QORM2-FIPS-AES256GCM-V2"), 32)
                  : hkdfSha256(masterKey, salt, asBytes("QORM2-CONTAINER-V2"), 32);
  return toBytes(must(std::move(key), "container subkey"));
}

// The info string differs from the container ones, which keeps stream keys apart from container
// subkeys of the same master key.
Bytes streamKeyOf(ByteView masterKey, ByteView fileSalt) {
  return toBytes(must(hkdfSha384(masterKey, fileSalt, asBytes("QORM2-STREAM-V2"), 32), "stream key"));
}

std::array<std::uint8_t, 24> chunkNonce(ByteView prefix, std::uint64_t index) {
  std::array<std::uint8_t, 24> n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  // The index fills bytes 16 to 23 in big-endian order after the 16-byte prefix: index 1 sets byte
  // 23 to 1, and index 256 sets byte 22 to 1. Under one stream key no two frames may share a
  // nonce, and the running index ensures that.
  for (int i = 0; i < 8; ++i) n[23 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return n;
}
std::array<std::uint8_t, 24> metaNonce(ByteView prefix) {
  std::array<std::uint8_t, 24> n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  // The tail FF FF FF FF FF FF FF FE equals frame index 2^64 - 2, which no real stream reaches, so
  // the metadata does not share a nonce with a frame.
  for (int i = 16; i < 23; ++i) n[i] = 0xFF;
  n[23] = 0xFE;
  return n;
}
// Binding the index and the final flag makes reordering, or a changed end mark, fail
// authentication. A single-frame stream gives "QORM2-STREAM|v2|chunk|0|1|" followed by the salt.
std::string chunkAad(std::uint64_t index, bool final, std::string_view saltB64) {
  return "QORM2-STREAM|v2|chunk|" + std::to_string(index) + (final ? "|1|" : "|0|") + std::string(saltB64);
}

Bytes xchachaSeal(ByteView key, ByteView nonce, std::string_view aad, ByteView plaintext) {
  // Encryption is done in place: the plaintext is copied, 16 bytes are added for the tag, and the
  // two regions are passed separately. The result is ciphertext followed by tag, 16 bytes longer
  // than the input.
  Bytes out(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + 16);
  must(xchacha20poly1305Seal(key, nonce, asBytes(aad), {out.data(), plaintext.size()},
                             std::span<std::uint8_t, 16>(out.data() + plaintext.size(), 16)),
       "xchacha20poly1305");
  return out;
}
bool xchachaOpen(ByteView key, ByteView nonce, std::string_view aad, ByteView sealed, Bytes& plaintext) {
  // Without this check the subtraction of 16 below would point before the start of the buffer.
  if (sealed.size() < 16) return false;
  // The output is overwritten before the tag is checked, so callers may use it only when the
  // function returns true.
  plaintext.assign(sealed.begin(), sealed.end() - 16);
  return xchacha20poly1305Open(key, nonce, asBytes(aad), plaintext, sealed.last(16)).has_value();
}

// Missing members become empty strings or 0; this step reports no error.
Meta readMeta(const json::Value& object) {
  Meta m;
  m.filename = textMember(object, "filename");
  m.mime = textMember(object, "mime");
  m.origSize = intMember(object, "orig_size");
  m.ts = intMember(object, "ts");
  return m;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      // Six characters and the terminating zero need 7 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // These are the three-byte sequences E2 80 A8 and E2 80 A9. The extra step of 2, with the
      // loop's own increment, passes over all three bytes.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Names are escaped here, but values are inserted as raw JSON, so strings must already have gone
// through jsonString. The separate closing indent lets an object be nested: bundleText closes the
// container two spaces in.
std::string objectText(const Members& members, std::string_view memberIndent, std::string_view closeIndent) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out.append(memberIndent).append(jsonString(members[i].first)).append(": ").append(members[i].second);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out.append(closeIndent).append("}");
}

// The member order and the lack of spaces are fixed, since these bytes are sealed and a different
// layout would give a different ciphertext.
std::string metaJson(const Meta& m) {
  return "{\"filename\":" + jsonString(m.filename) + ",\"mime\":" + jsonString(m.mime) +
         ",\"orig_size\":" + std::to_string(m.origSize) + ",\"ts\":" + std::to_string(m.ts) + "}";
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string b64(ByteView bytes) { return base64Encode(bytes); }
// Throws on bad base64; the openers call base64Decode directly so that they can return the error.
Bytes unb64(std::string_view text) { return must(base64Decode(text), "base64"); }

std::size_t paddingLength(std::size_t innerLength, std::int64_t bucket) {
  const std::size_t b = bucket < 256 ? 256 : static_cast<std::size_t>(bucket);
  // Rounds the JSON plus its 4-byte length prefix up to a whole number of buckets. With a bucket
  // of 256, 252 bytes of JSON fill it exactly and need no padding, while 253 go to 512 and need
  // 255.
  const std::size_t total = (innerLength + 4 + b - 1) / b * b;
  return total - innerLength - 4;
}

// The base64 text is quoted directly because its alphabet holds nothing that needs escaping.
std::string innerJsonOf(const Meta& meta, ByteView plaintext) {
  return "{\"meta\":" + metaJson(meta) + ",\"data_b64\":\"" + b64(plaintext) + "\"}";
}

ContainerParts makeContainer(const ContainerInput& in) {
  ContainerParts p;
  p.innerJson = innerJsonOf(in.meta, in.plaintext);
  // A given override is sealed as it stands, and in.padding is ignored. innerJson is still filled
  // in, but it then does not describe what was sealed.
  if (!in.framedOverride.empty()) {
    p.framed = in.framedOverride;
  } else {
    p.paddingLength = paddingLength(p.innerJson.size(), in.bucket);
    if (in.padding.size() != p.paddingLength)
      die("padding must be " + std::to_string(p.paddingLength) + " bytes");
    // The length covers the JSON only, which is how the reader tells it from the padding behind
    // it.
    putBE32(p.framed, static_cast<std::uint32_t>(p.innerJson.size()));
    p.framed.insert(p.framed.end(), p.innerJson.begin(), p.innerJson.end());
    p.framed.insert(p.framed.end(), in.padding.begin(), in.padding.end());
  }
  if (in.salt.size() != 16 || in.nonce.size() != (in.fips ? 12u : 24u))
    die("salt or nonce of the wrong size");
  const std::string saltB64 = b64(in.salt);
  p.subkey = containerSubkey(in.masterKey, in.salt, in.fips);
  // The associated data names the cipher and the salt, so changing either in the file is detected.
  p.aad = std::string(in.fips ? fipsPrefix : xchachaPrefix) + saltB64;
  Bytes sealed = p.framed;
  // The buffer must reach its full size before the two views below are taken; resizing later could
  // move it and leave them dangling.
  sealed.resize(p.framed.size() + 16);
  const MutableByteView body(sealed.data(), p.framed.size());
  const std::span<std::uint8_t, 16> tag(sealed.data() + p.framed.size(), 16);
  // This encrypts in place in the copy, so p.framed keeps the plaintext framing for the caller.
  must(in.fips ? aes256gcmSeal(p.subkey, in.nonce, asBytes(p.aad), body, tag)
               : xchacha20poly1305Seal(p.subkey, in.nonce, asBytes(p.aad), body, tag),
       "container AEAD");

  // The KDF salt affects only the header. The master key must already be the Argon2id output when
  // it is set; the subkey is derived the same way in both cases.
  const bool passphrase = !in.kdfSaltB64.empty();
  p.members = {{"format", jsonString("QORM2")},
               {"version", "2"},
               {"cipher", jsonString(in.fips ? "AES-256-GCM-FIPS" : "XChaCha20-Poly1305-IETF")}};
  if (passphrase) {
    p.members.push_back({"kdf", jsonString(in.fips ? "ARGON2ID13+HKDF-SHA384" : "ARGON2ID13+HKDF-SHA256")});
    p.members.push_back({"kdf_alg", jsonString("ARGON2ID13")});
    p.members.push_back({"kdf_salt_b64", jsonString(in.kdfSaltB64)});
    // These costs are constants and describe how the caller has to derive the key: two passes and
    // 67108864 bytes, which is 65536 KiB.
    p.members.push_back({"kdf_opslimit", "2"});
    p.members.push_back({"kdf_memlimit", "67108864"});
  } else {
    p.members.push_back({"kdf", jsonString(in.fips ? "HKDF-SHA384" : "HKDF-SHA256")});
  }
  p.members.push_back({"salt_b64", jsonString(saltB64)});
  p.members.push_back({"nonce_b64", jsonString(b64(in.nonce))});
  p.members.push_back({"aad", jsonString(p.aad)});
  // Counts the framed payload without the tag, so a value of 256 goes with 272 decoded bytes of
  // ciphertext_b64.
  p.members.push_back({"padded_bytes", std::to_string(p.framed.size())});
  // Keep this member last: containerVectors takes the ciphertext from the end of the list.
  p.members.push_back({"ciphertext_b64", jsonString(b64(sealed))});
  p.text = objectText(p.members, "    ", "");
  return p;
}

// Each value is kept as its raw JSON text, so objectText can lay the members out again without
// changing them. The strings are copied because the document ends with this function.
Members containerMembers(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) die("container JSON: " + doc.error().message);
  Members out;
  for (const json::Member& m : doc->root().members())
    out.push_back({std::string(m.key), std::string(m.value.raw)});
  return out;
}

// The first failing check decides the message, and the failure vectors state these messages, so
// moving a check can change the expected result for a file with several faults.
Outcome<Opened> openContainer(std::string_view text, ByteView masterKey) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message);
  const json::Value c = doc->root();
  // Names are found in any letter case, but the value of "format" must match exactly.
  if (textMember(c, "format") != "QORM2" || intMember(c, "version") != 2) {
    return std::unexpected("not a valid QORM2 v2 container");
  }
  auto salt = base64Decode(textMember(c, "salt_b64"));
  if (!salt || salt->size() != 16) return std::unexpected("invalid QORM2 salt length");
  auto nonce = base64Decode(textMember(c, "nonce_b64"));
  if (!nonce) return std::unexpected(nonce.error().message);
  auto sealed = base64Decode(textMember(c, "ciphertext_b64"));
  if (!sealed) return std::unexpected(sealed.error().message);
  const std::string cipher = textMember(c, "cipher");
  bool fips;
  if (cipher == "AES-256-GCM-FIPS") {
    fips = true;
  } else if (cipher == "XChaCha20-Poly1305-IETF") {
    fips = false;
  } else {
    return std::unexpected("unsupported QORM2 cipher: " + cipher);
  }
  const std::string aad = textMember(c, "aad");
  const std::string expected = std::string(fips ? fipsPrefix : xchachaPrefix) + b64(*salt);
  // The associated data is rebuilt from the decoded salt and compared, not just taken from the
  // file. The size test also protects the split below, which takes 16 bytes off the end.
  if (aad != expected || nonce->size() != (fips ? 12u : 24u) || sealed->size() < 16) {
    return std::unexpected(fips ? "invalid QORM2-FIPS header or nonce" : "invalid QORM2 header or nonce");
  }
  const Bytes subkey = containerSubkey(masterKey, *salt, fips);
  Bytes framed(sealed->begin(), sealed->end() - 16);
  const ByteView tag = ByteView(*sealed).last(16);
  // Decrypts in place, so framed holds the plaintext only if ok is true.
  const bool ok = fips ? aes256gcmOpen(subkey, *nonce, asBytes(aad), framed, tag).has_value()
                       : xchacha20poly1305Open(subkey, *nonce, asBytes(aad), framed, tag).has_value();
  if (!ok) return std::unexpected(std::string(authFailed));
  if (framed.size() < 4) return std::unexpected("corrupt framed payload");
  // A 64-bit length keeps the sum below from wrapping: in 32 bits, 0xFFFFFFFF + 4 would be 3 and
  // pass the test.
  const std::uint64_t length = getBE32(framed.data());
  if (length == 0 || length + 4 > framed.size()) return std::unexpected("invalid inner length prefix");
  Opened opened;
  opened.innerJson = textOf(ByteView(framed).subspan(4, length));  // the parsed views point into it
  auto inner = json::parse(opened.innerJson);
  if (!inner) return std::unexpected(inner.error().message);
  // The bytes after the inner JSON are not inspected; they count only towards this total.
  opened.paddedBytes = framed.size();
  // Without a "meta" object the default metadata stays. The recorded size is not compared with the
  // plaintext.
  if (const auto meta = member(inner->root(), "meta")) opened.meta = readMeta(*meta);
  auto data = base64Decode(textMember(inner->root(), "data_b64"));
  if (!data) return std::unexpected(data.error().message);
  opened.plaintext = std::move(*data);
  return opened;
}

// Returns the master key to pass to openContainer, using the salt and costs named in the
// container.
Outcome<Bytes> passphraseKey(std::string_view containerText, std::string_view passphrase) {
  auto doc = json::parse(containerText);
  if (!doc) return std::unexpected(doc.error().message);
  auto salt = base64Decode(textMember(doc->root(), "kdf_salt_b64"));
  if (!salt) return std::unexpected(salt.error().message);
  std::int64_t ops = intMember(doc->root(), "kdf_opslimit");
  // The header gives bytes and Argon2id takes KiB: 67108864 becomes 65536. A value under 1024
  // divides to 0 and gets the default below, as an absent one does.
  std::int64_t memKiB = intMember(doc->root(), "kdf_memlimit") / 1024;
  if (ops == 0) ops = 2;
  if (memKiB == 0) memKiB = 65536;
  auto key = argon2id(asBytes(passphrase), *salt, static_cast<std::uint32_t>(ops),
                      static_cast<std::uint32_t>(memKiB));
  if (!key) return std::unexpected(key.error().message);
  return toBytes(*key);
}

StreamParts makeStream(const StreamInput& in) {
  if (in.fileSalt.size() != 32 || in.noncePrefix.size() != 16)
    die("stream salt or nonce prefix of the wrong size");
  StreamParts p;
  const std::string saltB64 = b64(in.fileSalt);
  p.streamKey = streamKeyOf(in.masterKey, in.fileSalt);
  p.metaJson = metaJson(in.meta);
  p.metaAad = "QORM2-STREAM|v2|meta|" + saltB64;
  const Bytes metaCipher =
      xchachaSeal(p.streamKey, metaNonce(in.noncePrefix), p.metaAad, bytesOf(p.metaJson));
  // The fixed header is 64 bytes: magic at 0, salt at 8, nonce prefix at 40, chunk size at 56 and
  // metadata length at 60, both numbers big-endian. openStream reads the same offsets.
  p.file = bytesOf("QORM2S");
  p.file.push_back(0x00);
  p.file.push_back(0x02);
  p.file.insert(p.file.end(), in.fileSalt.begin(), in.fileSalt.end());
  p.file.insert(p.file.end(), in.noncePrefix.begin(), in.noncePrefix.end());
  putBE32(p.file, in.chunkSize);
  putBE32(p.file, static_cast<std::uint32_t>(metaCipher.size()));
  p.file.insert(p.file.end(), metaCipher.begin(), metaCipher.end());
  std::size_t offset = 0;
  std::uint64_t index = 0;
  // The body runs at least once, so an empty plaintext still gets a final frame, without which the
  // reader would report a truncated stream.
  do {
    const std::size_t per = in.frameBytes != 0 ? in.frameBytes : in.chunkSize;
    const std::size_t n = std::min<std::size_t>(per, in.plaintext.size() - offset);
    // The frame that reaches the end is marked final, so no empty frame follows an exact fit: 8
    // bytes in frames of 4 give two frames, the second final.
    const bool final = offset + n == in.plaintext.size();
    p.chunkAads.push_back(chunkAad(index, final, saltB64));
    const Bytes frame = xchachaSeal(p.streamKey, chunkNonce(in.noncePrefix, index), p.chunkAads.back(),
                                    ByteView(in.plaintext).subspan(offset, n));
    p.file.push_back(final ? 1 : 0);
    // The length includes the 16-byte tag, so a frame of 4 bytes is recorded as 20.
    putBE32(p.file, static_cast<std::uint32_t>(frame.size()));
    p.file.insert(p.file.end(), frame.begin(), frame.end());
    offset += n;
    ++index;
    if (final) break;
  } while (true);
  return p;
}

Outcome<StreamOpened> openStream(ByteView file, ByteView masterKey) {
  if (file.size() < 64) return std::unexpected("invalid QORM2-STREAM header");
  if (std::memcmp(file.data(), "QORM2S\x00\x02", 8) != 0) return std::unexpected("bad QORM2-STREAM magic");
  StreamOpened out;
  out.chunkSizeField = getBE32(file.data() + 56);
  const std::uint32_t metaLength = getBE32(file.data() + 60);
  // The minimum is the tag alone; the maximum is tested before the length is used for anything.
  if (metaLength < 16 || metaLength > 1048576) return std::unexpected("invalid metadata length");
  // The file is known to hold at least 64 bytes, so the subtraction cannot wrap.
  if (file.size() - 64 < metaLength) return std::unexpected("truncated metadata");
  const ByteView salt = file.subspan(8, 32);
  const ByteView prefix = file.subspan(40, 16);
  const std::string saltB64 = b64(salt);
  const Bytes key = streamKeyOf(masterKey, salt);
  Bytes metaText;
  if (!xchachaOpen(key, metaNonce(prefix), "QORM2-STREAM|v2|meta|" + saltB64, file.subspan(64, metaLength),
                   metaText)) {
    return std::unexpected("metadata authentication failed");
  }
  const std::string metaJsonText = textOf(metaText);  // the parsed views point into it
  // Metadata that authenticates but does not parse is no error; the default values are kept.
  if (auto doc = json::parse(metaJsonText)) out.opened.meta = readMeta(doc->root());
  std::size_t pos = 64 + metaLength;
  // The index is counted here and not stored in the file. A frame that was moved or removed is
  // therefore opened with the wrong nonce and associated data and fails.
  for (std::uint64_t index = 0;; ++index) {
    // Reaching the end here means no frame with flag 1 was seen, which is how a cut between two
    // frames is noticed.
    if (pos == file.size()) return std::unexpected("missing final stream sentinel (truncated stream)");
    if (file.size() - pos < 5) return std::unexpected("truncated chunk frame header");
    const std::uint8_t flag = file[pos];
    const std::uint32_t length = getBE32(file.data() + pos + 1);
    // Flag and length are checked before any decryption. The length limit is a fixed one and does
    // not depend on the chunk-size field.
    if (flag > 1 || length < 16 || length > 16777216 + 64) return std::unexpected("corrupt chunk frame");
    pos += 5;
    if (file.size() - pos < length) return std::unexpected("truncated chunk payload");
    Bytes chunk;
    if (!xchachaOpen(key, chunkNonce(prefix, index), chunkAad(index, flag == 1, saltB64),
                     file.subspan(pos, length), chunk)) {
      return std::unexpected("chunk authentication tag failed");
    }
    pos += length;
    out.chunkLengths.push_back(chunk.size());
    out.opened.plaintext.insert(out.opened.plaintext.end(), chunk.begin(), chunk.end());
    if (flag == 1) break;
  }
  // Nothing after the final frame is authenticated, so extra bytes make the whole file fail.
  if (pos != file.size()) return std::unexpected("unexpected trailing bytes after final chunk");
  return out;
}

std::string keyFileText(const std::map<std::string, std::string>& members) {
  Members list;
  for (const auto& [k, v] : members) list.push_back({k, jsonString(v)});  // std::map: ascending byte order
  return objectText(list, "  ", "");
}

Bytes hybridKey(ByteView ssPQ, ByteView ssECDH, ByteView ephPub, ByteView recipXPub, ByteView ct) {
  Bytes ikm;
  // The parts are joined without length marks, so their order is fixed and each must have a known
  // size; at 32 bytes each they make 128.
  for (ByteView part : {ssPQ, ssECDH, ephPub, recipXPub}) ikm.insert(ikm.end(), part.begin(), part.end());
  // The ML-KEM ciphertext enters as the salt through its SHA-384 digest, so the key depends on
  // every part of the exchange.
  const auto salt = sha384(ct);
  return toBytes(must(hkdfSha384(ikm, salt, asBytes("QORM2-CNSA2-X25519-MLKEM1024"), 32), "hybrid key"));
}

// The container is nested as a JSON object, not as an encoded string, so bundleContainer can cut
// its raw text out again.
std::string bundleText(ByteView ephPub, ByteView ct, const Members& container) {
  const Members members{{"format", jsonString("QORM2-CNSA2")},
                        {"suite", jsonString("NSA-CNSA-2.0-HYBRID")},
                        {"kem", jsonString("X25519+ML-KEM-1024")},
                        {"kdf", jsonString("HKDF-SHA384")},
                        {"eph_x25519_pub_b64", jsonString(b64(ephPub))},
                        {"mlkem1024_ct_b64", jsonString(b64(ct))},
                        {"container", objectText(container, "    ", "  ")}};
  return objectText(members, "  ", "");
}

Outcome<std::string> bundleContainer(std::string_view bundle) {
  auto doc = json::parse(bundle);
  if (!doc) return std::unexpected(doc.error().message);
  const auto c = member(doc->root(), "container");
  if (!c) return std::unexpected("bundle has no container");
  // The raw text is copied because it would otherwise refer to the parsed document, which ends
  // here.
  return std::string(c->raw);
}

// The receiving side of the exchange: it repeats both key agreements with the secret key file and
// combines them as the sender did. The result is the master key for the text that bundleContainer
// returns.
Outcome<Bytes> bundleKey(std::string_view secretKeyFile, std::string_view bundle) {
  auto keys = json::parse(secretKeyFile);
  if (!keys) return std::unexpected(keys.error().message);
  std::string xSecB64, mlSecB64;  // exact keys, the last occurrence winning
  for (const json::Member& m : keys->root().members()) {
    if (m.key == "x25519_sec_b64") xSecB64 = m.value.text();
    if (m.key == "mlkem1024_sec_b64") mlSecB64 = m.value.text();
  }
  auto doc = json::parse(bundle);
  if (!doc) return std::unexpected(doc.error().message);
  auto xSec = base64Decode(xSecB64);
  auto mlSec = base64Decode(mlSecB64);
  auto eph = base64Decode(textMember(doc->root(), "eph_x25519_pub_b64"));
  auto ct = base64Decode(textMember(doc->root(), "mlkem1024_ct_b64"));
  if (!xSec || !mlSec || !eph || !ct) return std::unexpected("bad base64 in the key file or bundle");
  if (xSec->size() != 32 || eph->size() != 32) return std::unexpected("invalid X25519 key length");
  // The secret key file is not read for a public key, yet hybridKey needs the recipient's, so it
  // is computed again from the secret.
  auto recipXPub = x25519Base(*xSec);
  if (!recipXPub) return std::unexpected(recipXPub.error().message);
  crypto::MlKem1024PrivateKey dk;
  if (auto s = crypto::mlkem1024ParsePrivateKey(dk, *mlSec); !s) {
    return std::unexpected("invalid ML-KEM-1024 private key: " +
                           std::string(crypto::mlkemErrorText(s.error())));
  }
  // This runs before decapsulation, so a bad ephemeral point is reported ahead of a ciphertext of
  // the wrong size.
  auto ssECDH = x25519(*xSec, *eph);
  if (!ssECDH) return std::unexpected(ssECDH.error().message);
  std::array<std::uint8_t, 32> ssPQ{};
  if (auto s = crypto::mlkem1024Decaps(dk, *ct, ssPQ); !s)
    return std::unexpected(std::string(crypto::mlkemErrorText(s.error())));
  return hybridKey(ssPQ, *ssECDH, *eph, *recipXPub, *ct);
}

// Multiplies in GF(2^8) by shifting and adding, where adding is XOR. When a bit leaves the top,
// 0x1B folds it back, so 0x80 times 2 is 0x1B.
std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    const bool high = a & 0x80;
    a = static_cast<std::uint8_t>(a << 1);
    if (high) a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

namespace {
std::uint8_t gfInv(std::uint8_t a) {  // a^254
  std::uint8_t r = 1;
  // A non-zero a has a^255 = 1, so a^254 is its inverse. Zero would give 0, but recover never asks
  // for it because its points are distinct.
  for (int i = 0; i < 254; ++i) r = gfMul(r, a);
  return r;
}
std::string trimAscii(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}
bool parseInt(const std::string& s, std::int64_t& out) {
  std::size_t i = (s.starts_with('+') || s.starts_with('-')) ? 1 : 0;
  // A lone sign or an empty field is refused, and the limit of 18 characters keeps stoll from
  // overflowing.
  if (i == s.size() || s.size() > 18) return false;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  out = std::stoll(s);
  return true;
}
}  // namespace

std::vector<std::string> splitWith(ByteView secret, int n, int k, ByteView coefficients) {
  // A point is a non-zero byte, which limits n to 255; point 0 would hand out the secret.
  if (k < 2 || k > n || n > 255 || secret.empty()) die("invalid Shamir parameters");
  if (coefficients.size() != (secret.size() + 8) * static_cast<std::size_t>(k - 1))
    die("wrong coefficient count");
  Bytes payload = toBytes(secret);
  const auto digest = sha256(secret);
  // The first 8 digest bytes are split along with the secret, so recover can tell a wrong result
  // from a right one.
  payload.insert(payload.end(), digest.begin(), digest.begin() + 8);
  std::vector<Bytes> data(static_cast<std::size_t>(n), Bytes(payload.size()));
  for (std::size_t b = 0; b < payload.size(); ++b) {
    for (int x = 1; x <= n; ++x) {
      std::uint8_t y = 0;
      // Horner's rule from the highest coefficient down: for k = 3 it computes (c2 * x + c1) * x +
      // payload byte. Coefficients are stored per payload byte, so with k = 3 the second one for
      // byte 1 is at 1 * 2 + 2 - 1 = 3.
      for (int j = k - 1; j >= 0; --j) {
        const std::uint8_t coeff =
            j == 0 ? payload[b] : coefficients[b * static_cast<std::size_t>(k - 1) + j - 1];
        y = gfMul(y, static_cast<std::uint8_t>(x)) ^ coeff;
      }
      data[static_cast<std::size_t>(x - 1)][b] = y;
    }
  }
  std::vector<std::string> out;
  for (int x = 1; x <= n; ++x) {
    // The fields are point, threshold, secret length and data; the data is 8 bytes longer than the
    // length states.
    out.push_back("QRMSH1:" + std::to_string(x) + ":" + std::to_string(k) + ":" +
                  std::to_string(secret.size()) + ":" + b64(data[static_cast<std::size_t>(x - 1)]));
  }
  return out;
}

Outcome<Bytes> recover(const std::vector<std::string>& shares) {
  if (shares.size() < 2) return std::unexpected("need at least 2 shares");
  std::int64_t threshold = -1, length = -1;
  std::vector<std::pair<std::uint8_t, Bytes>> parsed;
  std::array<bool, 256> seen{};
  for (const std::string& s : shares) {
    const std::string t = trimAscii(s);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Running i one past the end pushes the last field too. Empty fields are kept, so the count of
    // 5 stays strict.
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i == t.size() || t[i] == ':') {
        fields.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.size() != 5 || fields[0] != "QRMSH1") return std::unexpected("invalid share format: " + s);
    std::int64_t x = 0, k = 0, l = 0;
    auto data = base64Decode(fields[4]);
    if (!parseInt(fields[1], x) || !parseInt(fields[2], k) || !parseInt(fields[3], l) || !data || x < 1 ||
        x > 255) {
      return std::unexpected("corrupt share header");
    }
    if (threshold < 0) {
      threshold = k;
      length = l;
    } else if (k != threshold || l != length) {
      return std::unexpected("mismatched share threshold or length");
    }
    // The 8 extra bytes are the shares of the digest bytes.
    if (l < 0 || static_cast<std::int64_t>(data->size()) != l + 8)
      return std::unexpected("unexpected share payload length");
    // For a repeated point the first share is kept, even if the data differs. The check comes
    // after the others, so a duplicate must still be well formed.
    if (seen[static_cast<std::size_t>(x)]) continue;
    seen[static_cast<std::size_t>(x)] = true;
    parsed.push_back({static_cast<std::uint8_t>(x), std::move(*data)});
  }
  if (static_cast<std::int64_t>(parsed.size()) < threshold) {
    return std::unexpected("insufficient unique shares: have " + std::to_string(parsed.size()) + ", need " +
                           std::to_string(threshold));
  }
  // Only the first distinct shares, in the order given, are used; further ones have been checked
  // for form but do not affect the result.
  const std::size_t used = static_cast<std::size_t>(threshold);
  Bytes payload(static_cast<std::size_t>(length) + 8);
  for (std::size_t b = 0; b < payload.size(); ++b) {
    std::uint8_t value = 0;
    for (std::size_t i = 0; i < used; ++i) {
      // This is Lagrange interpolation at 0, where subtraction is XOR. For points 1, 3 and 5, the
      // share at 1 is weighted by (3 * 5) / ((1 ^ 3) * (1 ^ 5)), which is 15 / 8 in the field.
      std::uint8_t num = 1, den = 1;
      for (std::size_t j = 0; j < used; ++j) {
        // Including the share's own point would make the denominator zero.
        if (j == i) continue;
        num = gfMul(num, parsed[j].first);
        den = gfMul(den, parsed[i].first ^ parsed[j].first);
      }
      value ^= gfMul(parsed[i].second[b], gfMul(num, gfInv(den)));
    }
    payload[b] = value;
  }
  Bytes secret(payload.begin(), payload.end() - 8);
  const auto digest = sha256(secret);
  // Too low a threshold or a damaged share still interpolates to some bytes; comparing the 8
  // digest bytes is what exposes it.
  if (!std::equal(digest.begin(), digest.begin() + 8, payload.end() - 8)) {
    return std::unexpected("integrity check failed: insufficient or corrupted shares");
  }
  return secret;
}

}  // namespace qorm2::formatref
