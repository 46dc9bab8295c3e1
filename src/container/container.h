// The sealed container (.qorm2): records, sealing and opening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace qorm2 {

inline constexpr std::int64_t qorm2Version = 2;
inline constexpr std::int64_t defaultPadBucket = 4096;

// Qorm2Meta describes the sealed file; the stream format encrypts the same record.
struct Qorm2Meta {
  std::string Filename;
  std::string Mime;
  std::int64_t OrigSize = 0;
  std::int64_t TS = 0;
};

// Qorm2Container is the container's outer JSON record. String fields are views:
// into the parsed text when read (valid while that text and Document live), or
// into caller-owned strings when built for writing.
struct Qorm2Container {
  std::string_view Format;
  std::int64_t Version = 0;
  std::string_view Cipher;
  std::string_view KDF;
  std::string_view KDFAlg;
  std::string_view KDFSaltB64;
  std::uint32_t KDFOpsLimit = 0;
  std::uint64_t KDFMemLimit = 0;
  std::string_view SaltB64;
  std::string_view NonceB64;
  std::string_view AAD;
  std::int64_t PaddedBytes = 0;
  std::string_view CiphertextB64;
};

// writeQorm2Meta appends the compact JSON of meta.
void writeQorm2Meta(json::Writer& writer, const Qorm2Meta& meta);
// readQorm2Meta binds a parsed object to meta with the reading rules; fields
// that could be set are set even when another member has the wrong type.
[[nodiscard]] Status readQorm2Meta(const json::Value& value, Qorm2Meta& meta);

// readQorm2Container binds a checked value to the container record; the views
// point into the value's text and Document.
[[nodiscard]] Status readQorm2Container(const json::Value& value, Qorm2Container& out);
// parseQorm2Container parses a container text; the record's views point into
// `text` and `document`.
[[nodiscard]] Status parseQorm2Container(std::string_view text, json::Document& document,
                                         Qorm2Container& out);
// writeQorm2Container writes the record with 4-space indentation (indent 0: compact).
std::string writeQorm2Container(const Qorm2Container& container, int indent = 4);

// PassphraseRecord is the four kdf_* fields that a container sealed under a
// passphrase key carries, so that the key can be derived again.
struct PassphraseRecord {
  std::string_view KDFAlg;
  std::string_view KDFSaltB64;
  std::uint32_t KDFOpsLimit = 0;
  std::uint64_t KDFMemLimit = 0;
};

// SealOptions: what a seal writes besides the file's bytes. Filename is stored
// as it is; the payload is padded to a multiple of PadBucket (256 when <= 0);
// Passphrase, when set with a non-empty KDFAlg, is copied into the container and
// switches "kdf" to the passphrase label.
struct SealOptions {
  std::string_view Filename;
  std::int64_t PadBucket = defaultPadBucket;
  std::optional<PassphraseRecord> Passphrase;
};

// sealQorm2Mode seals plaintext into a container text under masterKey (used as
// HKDF input as it is), in FIPS mode (AES-256-GCM, HKDF-SHA384) or XChaCha20
// mode. The subkey, framed payload and inner JSON are wiped on every return.
[[nodiscard]] Result<std::string> sealQorm2Mode(ByteView plaintext, ByteView masterKey,
                                                const SealOptions& options, bool fipsMode);
// sealQorm2 is sealQorm2Mode in XChaCha20 mode.
[[nodiscard]] Result<std::string> sealQorm2(ByteView plaintext, ByteView masterKey,
                                            const SealOptions& options);

struct Qorm2Opened {
  SecretBytes plaintext;
  Qorm2Meta meta;
};
// unsealQorm2 checks and opens a container text; the subkey and the decrypted
// framed payload are wiped on every return.
[[nodiscard]] Result<Qorm2Opened> unsealQorm2(std::string_view containerJSON, ByteView masterKey);
// openQorm2Record is unsealQorm2 for a record already parsed by parseQorm2Container.
[[nodiscard]] Result<Qorm2Opened> openQorm2Record(const Qorm2Container& container, ByteView masterKey);

[[nodiscard]] Result<SecretBytes> deriveQorm2Subkey(ByteView masterKey, ByteView salt);
[[nodiscard]] Result<SecretBytes> deriveQorm2FipsSubkey(ByteView masterKey, ByteView salt);

}  // namespace qorm2
