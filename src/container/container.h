// The sealed container (.qorm2): records, sealing and opening.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/progress.h"
#include "platform/bytes.h"
#include "platform/crypto/aead.h"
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

// SealSource hands a seal the file's bytes: Size and Head (the first bytes, at
// most 512, for the media type) up front, then all bytes from the first in order
// through Read, which fills its buffer exactly or fails with the reader's error.
// A large file's Read may be called from a thread of the seal's own, never from
// two at once.
struct SealSource {
  std::uint64_t Size = 0;
  ByteView Head;
  std::function<Status(MutableByteView)> Read;
};

// TextSink receives a text in order, one piece at a time; like SealSource's Read,
// maybe on a thread of the seal's own, never on two at once.
using TextSink = std::function<Status(std::string_view)>;

// PreparedSeal is a seal whose every check, random draw, key derivation and
// cipher set-up is done: what is left, write(), streams the container text out
// while the file's bytes stream in, and can fail only with the source's or the
// sink's error. Memory: a few buffers of under a MiB and the padding, whatever
// the file's size. The subkey lives only in the cipher context; it, the
// padding and the buffers that held plaintext are wiped when the seal ends.
class PreparedSeal {
 public:
  struct State;
  explicit PreparedSeal(std::unique_ptr<State> state) noexcept;
  PreparedSeal(PreparedSeal&&) noexcept;
  PreparedSeal& operator=(PreparedSeal&&) noexcept;
  ~PreparedSeal();

  // before and after are the text around the base64 of the ciphertext: the
  // container record up to the opening quote of "ciphertext_b64", and from its
  // closing quote on.
  const std::string& before() const noexcept;
  const std::string& after() const noexcept;
  // reframe puts other text around the ciphertext (a bundle embeds the container).
  void reframe(std::string before, std::string after);
  // textSize is the length of the whole text that write() gives the sink.
  std::uint64_t textSize() const noexcept;
  // write reads the source and gives the sink the text; progress, when set,
  // hears the source's bytes whose text has gone to the sink so far, of the
  // source's size. A seal writes once.
  [[nodiscard]] Status write(const SealSource& source, const TextSink& sink, const ProgressFn& progress = {});

 private:
  std::unique_ptr<State> state_;
};

// prepareQorm2Seal does every step of sealQorm2Mode that does not need the
// file's bytes beyond its first ones, with the same failures in the same order.
[[nodiscard]] Result<PreparedSeal> prepareQorm2Seal(std::uint64_t size, ByteView head, ByteView masterKey,
                                                    const SealOptions& options, bool fipsMode);

// sniffLength is how many leading bytes the media type is sniffed from.
inline constexpr std::size_t sniffLength = 512;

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

// Qorm2Payload is an opened container whose data is still base64: the decrypted
// framed payload, a secret, and the "data_b64" text, a view into it (or, for a
// text with escapes, into `inner`).
struct Qorm2Payload {
  SecretBytes payload;
  json::Document inner;
  std::string_view dataB64;
  Qorm2Meta meta;
};
// openQorm2Payload runs opening's checks up to the inner record (steps 2 to 12),
// with its messages in its order; "data_b64" is left for the caller to decode.
[[nodiscard]] Result<Qorm2Payload> openQorm2Payload(const Qorm2Container& container, ByteView masterKey);

// Qorm2Header is an opening's checked header: the cipher, and the subkey and
// nonce it opens the ciphertext with (the associated data is the record's AAD).
struct Qorm2Header {
  AeadSealer::Cipher Cipher = AeadSealer::Cipher::XChaCha20Poly1305;
  SecretBytes Subkey;
  Bytes Nonce;
};
// checkQorm2Header runs opening's steps 2 to 8 with their messages in their
// order, for a caller that decodes the ciphertext itself: ciphertextSize is step
// 5 (the bytes the ciphertext decodes to, or the decoder's error); a caller that
// puts off finding a decoding fault passes ciphertextDecodes, which is asked
// before a header fault is reported, so that the decoding fault comes first.
[[nodiscard]] Result<Qorm2Header> checkQorm2Header(
    const Qorm2Container& container, ByteView masterKey,
    const std::function<Result<std::uint64_t>()>& ciphertextSize,
    const std::function<Status()>& ciphertextDecodes);

// readQorm2Inner binds the inner record (step 12's reading): "meta" to meta,
// "data_b64" to dataB64 (a view into the value's text or Document).
[[nodiscard]] Status readQorm2Inner(const json::Value& value, Qorm2Meta& meta, std::string_view& dataB64);

// openQorm2Record is unsealQorm2 for a record already parsed by parseQorm2Container.
[[nodiscard]] Result<Qorm2Opened> openQorm2Record(const Qorm2Container& container, ByteView masterKey);

[[nodiscard]] Result<SecretBytes> deriveQorm2Subkey(ByteView masterKey, ByteView salt);
[[nodiscard]] Result<SecretBytes> deriveQorm2FipsSubkey(ByteView masterKey, ByteView salt);

}  // namespace qorm2
