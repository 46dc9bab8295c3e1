// The file formats written down a second time, from docs/FORMAT.md alone: a
// writer that takes every random value as an input, and a reader that makes the
// document's checks in the document's order. The vector generator and the vector
// test share it; neither the program's format code nor its JSON writer is used
// here, only the primitives (AEADs, HKDF, SHA-2, Argon2id, X25519, ML-KEM) and the
// JSON parser for reading.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace qorm2::formatref {

struct Meta {
  std::string filename;
  std::string mime;
  std::int64_t origSize = 0;
  std::int64_t ts = 0;
};

// One object member: the key and its value's JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

// jsonString quotes s with the document's escapes (\u003c \u003e \u0026 \u2028 \u2029).
std::string jsonString(std::string_view s);
// objectText lays members out one per line: `memberIndent` before each, "," after all
// but the last, `closeIndent` before the closing brace, no line break at the end.
std::string objectText(const Members& members, std::string_view memberIndent, std::string_view closeIndent);
std::string metaJson(const Meta& meta);  // compact
Bytes bytesOf(std::string_view text);
std::string textOf(ByteView bytes);
std::string b64(ByteView bytes);
Bytes unb64(std::string_view text);  // throws std::runtime_error on bad input

// ---- Container -------------------------------------------------------------------
struct ContainerInput {
  Bytes masterKey;  // for a passphrase container: the Argon2id output
  Bytes plaintext;
  Meta meta;
  std::int64_t bucket = 4096;
  Bytes salt;     // 16 bytes
  Bytes nonce;    // 24 (XChaCha20) or 12 (FIPS) bytes
  Bytes padding;  // exactly the padding length the bucket gives
  bool fips = false;
  std::string kdfSaltB64;  // non-empty: a passphrase container with the default costs
  // Replaces the framed payload (length prefix, inner JSON and padding) when set,
  // to seal a malformed payload; padded_bytes is then its length.
  std::vector<std::uint8_t> framedOverride;
};

struct ContainerParts {
  std::string innerJson;
  std::size_t paddingLength = 0;
  Bytes framed;
  Bytes subkey;
  std::string aad;
  Members members;   // the container record, in order
  std::string text;  // the container file
};

// paddingLength is T - L - 4 for an inner text of innerLength bytes.
std::size_t paddingLength(std::size_t innerLength, std::int64_t bucket);
std::string innerJsonOf(const Meta& meta, ByteView plaintext);
ContainerParts makeContainer(const ContainerInput& in);  // throws std::runtime_error

struct Opened {
  Bytes plaintext;
  Meta meta;
  std::string innerJson;  // containers only
  std::size_t paddedBytes = 0;
};
template <class T>
using Outcome = std::expected<T, std::string>;

// openContainer makes the reader's checks in order; the master key is given (for a
// passphrase container derive it first with passphraseKey).
Outcome<Opened> openContainer(std::string_view text, ByteView masterKey);
// passphraseKey derives the master key from the container's kdf_* fields.
Outcome<Bytes> passphraseKey(std::string_view containerText, std::string_view passphrase);
// containerMembers re-reads a container text's members in file order (key, raw value text).
Members containerMembers(std::string_view text);

// ---- Stream ------------------------------------------------------------------------
struct StreamInput {
  Bytes masterKey;
  Bytes plaintext;
  Meta meta;
  std::uint32_t chunkSize = 65536;
  Bytes fileSalt;     // 32 bytes
  Bytes noncePrefix;  // 16 bytes
  // Plaintext bytes per frame when not 0: readers do not check frame lengths
  // against the chunk-size field, so short frames keep a vector small.
  std::uint32_t frameBytes = 0;
};
struct StreamParts {
  Bytes streamKey;
  std::string metaJson;
  std::string metaAad;
  std::vector<std::string> chunkAads;
  Bytes file;
};
StreamParts makeStream(const StreamInput& in);
struct StreamOpened {
  Opened opened;
  std::uint32_t chunkSizeField = 0;
  std::vector<std::size_t> chunkLengths;  // plaintext bytes per frame
};
Outcome<StreamOpened> openStream(ByteView file, ByteView masterKey);

// ---- Key files and bundles -----------------------------------------------------------
std::string keyFileText(const std::map<std::string, std::string>& members);
// hybridKey is the combiner: HKDF-SHA384(salt = SHA-384(ct), ikm = ssPQ|ssECDH|ephPub|recipXPub,
// info = "QORM2-CNSA2-X25519-MLKEM1024") to 32 bytes.
Bytes hybridKey(ByteView ssPQ, ByteView ssECDH, ByteView ephPub, ByteView recipXPub, ByteView ct);
// bundleText embeds a container's members at the bundle's indentation.
std::string bundleText(ByteView ephPub, ByteView ct, const Members& container);
// decapsulate recomputes the hybrid key from a secret key file's text and a bundle's text.
Outcome<Bytes> bundleKey(std::string_view secretKeyFile, std::string_view bundle);
// bundleContainer returns the raw text of the bundle's "container" value.
Outcome<std::string> bundleContainer(std::string_view bundle);

// ---- Shares ----------------------------------------------------------------------------
std::uint8_t gfMul(std::uint8_t a, std::uint8_t b);
// splitWith makes the share strings with the given coefficients: for payload byte b,
// coefficients[b * (k - 1) + j - 1] is coefficient j (1..k-1).
std::vector<std::string> splitWith(ByteView secret, int n, int k, ByteView coefficients);
Outcome<Bytes> recover(const std::vector<std::string>& shares);

}  // namespace qorm2::formatref
