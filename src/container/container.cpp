// The sealed container: an inner JSON record, length-prefixed and padded to a
// bucket, encrypted whole under an HKDF subkey of the master key.
//
// Sealing writes the inner JSON straight into the framed payload, encrypts it in
// place and base64-encodes the AEAD output straight into the container text, so
// the file's bytes exist in three forms at most (plaintext, payload, text).
// Opening decodes the ciphertext from a view into the text, decrypts it in place
// and decodes "data_b64" from a view into the payload.
#include "container/container.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "container/mime_sniff.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/compare.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"
#include "platform/json/record.h"
#include "platform/memory.h"
#include "platform/os/clock.h"
#include "platform/text/base64.h"
#include "platform/text/escape.h"

namespace qorm2 {

namespace {

constexpr std::size_t saltSize = 16;
constexpr std::uint64_t maxInnerLength = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view authFailedMessage =
    "authentication failed: invalid key, passphrase, or tampered ciphertext";

// One cipher mode: its names, labels and primitives.
struct Mode {
  std::string_view cipher;
  std::string_view kdf;
  std::string_view passphraseKdf;
  std::string_view aadPrefix;
  std::string_view headerMessage;
  std::size_t nonceSize;
  Result<SecretBytes> (*deriveSubkey)(ByteView, ByteView);
  Status (*seal)(ByteView, ByteView, ByteView, MutableByteView, std::span<std::uint8_t, aeadTagSize>);
  Status (*open)(ByteView, ByteView, ByteView, MutableByteView, ByteView);
};

const Mode xchachaMode{"XChaCha20-Poly1305-IETF",
                       "HKDF-SHA256",
                       "ARGON2ID13+HKDF-SHA256",
                       "QORM2|v2|xchacha20poly1305|",
                       "invalid QORM2 header or nonce",
                       xchachaNonceSize,
                       deriveQorm2Subkey,
                       xchacha20poly1305Seal,
                       xchacha20poly1305Open};

const Mode fipsMode{"AES-256-GCM-FIPS",
                    "HKDF-SHA384",
                    "ARGON2ID13+HKDF-SHA384",
                    "QORM2|v2|aes256gcm-fips|",
                    "invalid QORM2-FIPS header or nonce",
                    aesGcmNonceSize,
                    deriveQorm2FipsSubkey,
                    aes256gcmSeal,
                    aes256gcmOpen};

// paddedTotal is the smallest multiple of the bucket that holds the 4-byte
// prefix and the inner text, or an error when it cannot be held in memory.
Result<std::uint64_t> paddedTotal(std::uint64_t innerLength, std::int64_t padBucket) {
  const std::uint64_t bucket = padBucket < 256 ? 256 : static_cast<std::uint64_t>(padBucket);
  const std::uint64_t framed = innerLength + 4;
  const std::uint64_t buckets = framed / bucket + (framed % bucket != 0);
  const std::uint64_t limit = physicalMemoryBytes();
  if (buckets > std::numeric_limits<std::uint64_t>::max() / bucket ||
      (limit != 0 && buckets * bucket > limit)) {
    return fail(
        fmt::format("padding bucket {} too large: the padded payload does not fit in memory", padBucket));
  }
  return buckets * bucket;
}

void writeContainer(std::string& out, const Qorm2Container& c, int indent, const ByteView* ciphertext) {
  json::Writer w(out, indent);
  w.beginObject();
  w.key("format");
  w.string(c.Format);
  w.key("version");
  w.integer(c.Version);
  w.key("cipher");
  w.string(c.Cipher);
  w.key("kdf");
  w.string(c.KDF);
  if (!c.KDFAlg.empty()) {
    w.key("kdf_alg");
    w.string(c.KDFAlg);
  }
  if (!c.KDFSaltB64.empty()) {
    w.key("kdf_salt_b64");
    w.string(c.KDFSaltB64);
  }
  if (c.KDFOpsLimit != 0) {
    w.key("kdf_opslimit");
    w.uinteger(c.KDFOpsLimit);
  }
  if (c.KDFMemLimit != 0) {
    w.key("kdf_memlimit");
    w.uinteger(c.KDFMemLimit);
  }
  w.key("salt_b64");
  w.string(c.SaltB64);
  w.key("nonce_b64");
  w.string(c.NonceB64);
  w.key("aad");
  w.string(c.AAD);
  w.key("padded_bytes");
  w.integer(c.PaddedBytes);
  w.key("ciphertext_b64");
  if (ciphertext != nullptr) {
    w.base64(*ciphertext);
  } else {
    w.string(c.CiphertextB64);
  }
  w.endObject();
}

}  // namespace

void writeQorm2Meta(json::Writer& w, const Qorm2Meta& meta) {
  w.beginObject();
  w.key("filename");
  w.string(meta.Filename);
  w.key("mime");
  w.string(meta.Mime);
  w.key("orig_size");
  w.integer(meta.OrigSize);
  w.key("ts");
  w.integer(meta.TS);
  w.endObject();
}

Status readQorm2Meta(const json::Value& value, Qorm2Meta& meta) {
  const std::array<json::Field, 4> fields{{
      {"filename", &meta.Filename},
      {"mime", &meta.Mime},
      {"orig_size", &meta.OrigSize},
      {"ts", &meta.TS},
  }};
  return json::readObject(value, fields, "Qorm2Meta");
}

Status parseQorm2Container(std::string_view text, json::Document& document, Qorm2Container& c) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  document = std::move(*parsed);
  return readQorm2Container(document.root(), c);
}

Status readQorm2Container(const json::Value& value, Qorm2Container& c) {
  const std::array<json::Field, 13> fields{{
      {"format", &c.Format},
      {"version", &c.Version},
      {"cipher", &c.Cipher},
      {"kdf", &c.KDF},
      {"kdf_alg", &c.KDFAlg},
      {"kdf_salt_b64", &c.KDFSaltB64},
      {"kdf_opslimit", &c.KDFOpsLimit},
      {"kdf_memlimit", &c.KDFMemLimit},
      {"salt_b64", &c.SaltB64},
      {"nonce_b64", &c.NonceB64},
      {"aad", &c.AAD},
      {"padded_bytes", &c.PaddedBytes},
      {"ciphertext_b64", &c.CiphertextB64},
  }};
  return json::readObject(value, fields, "Qorm2Container");
}

std::string writeQorm2Container(const Qorm2Container& container, int indent) {
  std::string out;
  writeContainer(out, container, indent, nullptr);
  return out;
}

Result<SecretBytes> deriveQorm2Subkey(ByteView masterKey, ByteView salt) {
  return hkdfSha256(masterKey, salt, asBytes("QORM2-CONTAINER-V2"), 32);
}

Result<SecretBytes> deriveQorm2FipsSubkey(ByteView masterKey, ByteView salt) {
  return hkdfSha384(masterKey, salt, asBytes("QORM2-FIPS-AES256GCM-V2"), 32);
}

Result<std::string> sealQorm2Mode(ByteView plaintext, ByteView masterKey, const SealOptions& options,
                                  bool fips) {
  const Mode& mode = fips ? fipsMode : xchachaMode;

  // The inner record is {"meta":{...},"data_b64":"<base64>"}: everything but the
  // base64 text is small and written first; the file's bytes are encoded
  // straight into the payload.
  Qorm2Meta meta{std::string(options.Filename), sniffMediaType(plaintext),
                 static_cast<std::int64_t>(plaintext.size()), unixSeconds()};
  std::string head;
  {
    json::Writer w(head);
    w.beginObject();
    w.key("meta");
    writeQorm2Meta(w, meta);
    w.key("data_b64");
  }
  head += '"';
  constexpr std::string_view tail = "\"}";
  const std::uint64_t dataLength = base64EncodedSize(plaintext.size());
  const std::uint64_t innerLength = head.size() + dataLength + tail.size();
  if (innerLength > maxInnerLength) {
    return fail(fmt::format(
        "file too large for a QORM2 container: inner record of {} bytes exceeds 4294967295", innerLength));
  }
  auto total = paddedTotal(innerLength, options.PadBucket);
  if (!total) return std::unexpected(total.error());

  // The payload buffer also holds the tag, so the AEAD output is one span.
  auto payload = SecretBytes::tryAllocate(*total + aeadTagSize);
  if (!payload) return std::unexpected(payload.error());
  std::uint8_t* p = payload->data();
  putBigEndian32(p, static_cast<std::uint32_t>(innerLength));
  std::memcpy(p + 4, head.data(), head.size());
  base64EncodeTo(plaintext, reinterpret_cast<char*>(p + 4 + head.size()));
  std::memcpy(p + 4 + head.size() + dataLength, tail.data(), tail.size());
  const std::size_t padStart = 4 + innerLength;
  if (auto s = randomFill({p + padStart, *total - padStart}); !s) return std::unexpected(s.error());

  std::array<std::uint8_t, saltSize> salt{};
  if (auto s = randomFill(salt); !s) return std::unexpected(s.error());
  const std::string saltB64 = base64Encode(salt);
  auto subkey = mode.deriveSubkey(masterKey, salt);
  if (!subkey) return std::unexpected(subkey.error());
  std::array<std::uint8_t, xchachaNonceSize> nonceBuffer{};
  const std::span<std::uint8_t> nonce(nonceBuffer.data(), mode.nonceSize);
  if (auto s = randomFill(nonce); !s) return std::unexpected(s.error());
  const std::string aad = std::string(mode.aadPrefix) + saltB64;

  const MutableByteView body(p, *total);
  const std::span<std::uint8_t, aeadTagSize> tag(p + *total, aeadTagSize);
  if (auto s = mode.seal(*subkey, nonce, asBytes(aad), body, tag); !s) return std::unexpected(s.error());

  const std::string nonceB64 = base64Encode(nonce);
  Qorm2Container c;
  c.Format = "QORM2";
  c.Version = qorm2Version;
  c.Cipher = mode.cipher;
  c.KDF = mode.kdf;
  if (const auto& record = options.Passphrase; record && !record->KDFAlg.empty()) {
    c.KDF = mode.passphraseKdf;
    c.KDFAlg = record->KDFAlg;
    c.KDFSaltB64 = record->KDFSaltB64;
    c.KDFOpsLimit = record->KDFOpsLimit;
    c.KDFMemLimit = record->KDFMemLimit;
  }
  c.SaltB64 = saltB64;
  c.NonceB64 = nonceB64;
  c.AAD = aad;
  c.PaddedBytes = static_cast<std::int64_t>(*total);

  std::string text;
  text.reserve(base64EncodedSize(payload->size()) + 1024);
  adviseHugePages(text.data(), text.capacity());
  const ByteView ciphertext = payload->view();
  writeContainer(text, c, 4, &ciphertext);
  return text;  // subkey and payload (with the inner text) are wiped by their destructors
}

Result<std::string> sealQorm2(ByteView plaintext, ByteView masterKey, const SealOptions& options) {
  return sealQorm2Mode(plaintext, masterKey, options, false);
}

Result<Qorm2Opened> unsealQorm2(std::string_view containerJSON, ByteView masterKey) {
  json::Document document;
  Qorm2Container c;
  if (auto s = parseQorm2Container(containerJSON, document, c); !s) return std::unexpected(s.error());
  return openQorm2Record(c, masterKey);
}

Result<Qorm2Opened> openQorm2Record(const Qorm2Container& c, ByteView masterKey) {
  if (c.Format != "QORM2" || c.Version != qorm2Version) return fail("not a valid QORM2 v2 container");

  auto salt = base64Decode(c.SaltB64);
  if (!salt || salt->size() != saltSize) return fail("invalid QORM2 salt length");

  auto nonce = base64Decode(c.NonceB64);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = SecretBytes::tryAllocate(base64DecodedMaxSize(c.CiphertextB64.size()));
  if (!sealed) return std::unexpected(sealed.error());
  auto sealedLength = base64DecodeTo(c.CiphertextB64, sealed->data());
  if (!sealedLength) return std::unexpected(sealedLength.error());
  sealed->shrink(*sealedLength);

  const Mode* mode = nullptr;
  if (c.Cipher == fipsMode.cipher) {
    mode = &fipsMode;
  } else if (c.Cipher == xchachaMode.cipher) {
    mode = &xchachaMode;
  } else {
    return fail(fmt::format("unsupported QORM2 cipher: {}", escapeControls(c.Cipher)));  // text from the file
  }

  const std::string expectedAAD = std::string(mode->aadPrefix) + base64Encode(*salt);
  const bool aadMatches = ctEqual(asBytes(expectedAAD), asBytes(c.AAD));
  if (!aadMatches || nonce->size() != mode->nonceSize || sealed->size() < aeadTagSize) {
    return fail(std::string(mode->headerMessage));
  }

  // A missing cipher library is not a wrong key.
  if (auto ready = cipherLibraryReady(); !ready) return std::unexpected(ready.error());
  auto subkey = mode->deriveSubkey(masterKey, *salt);
  if (!subkey) return std::unexpected(subkey.error());
  const std::size_t bodyLength = sealed->size() - aeadTagSize;
  const MutableByteView body(sealed->data(), bodyLength);
  const ByteView tag(sealed->data() + bodyLength, aeadTagSize);
  if (!mode->open(*subkey, *nonce, asBytes(c.AAD), body, tag)) return fail(std::string(authFailedMessage));

  if (bodyLength < 4) return fail("corrupt framed payload");
  const std::uint64_t innerLength = getBigEndian32(sealed->data());
  if (innerLength == 0 || innerLength + 4 > bodyLength) return fail("invalid inner length prefix");

  const std::string_view innerText(reinterpret_cast<const char*>(sealed->data()) + 4, innerLength);
  auto inner = json::parse(innerText);
  if (!inner) return std::unexpected(inner.error());
  std::optional<json::Value> metaValue;
  std::string_view dataB64;
  const std::array<json::Field, 2> fields{{{"meta", &metaValue}, {"data_b64", &dataB64}}};
  if (auto s = json::readObject(inner->root(), fields, "Qorm2Inner"); !s) return std::unexpected(s.error());
  Qorm2Opened opened;
  if (metaValue) {
    if (auto s = readQorm2Meta(*metaValue, opened.meta); !s) return std::unexpected(s.error());
  }

  auto plaintext = SecretBytes::tryAllocate(base64DecodedMaxSize(dataB64.size()));
  if (!plaintext) return std::unexpected(plaintext.error());
  auto plaintextLength = base64DecodeTo(dataB64, plaintext->data());
  if (!plaintextLength) return std::unexpected(plaintextLength.error());
  plaintext->shrink(*plaintextLength);
  opened.plaintext = std::move(*plaintext);
  return opened;  // subkey and framed payload are wiped by their destructors
}

}  // namespace qorm2
