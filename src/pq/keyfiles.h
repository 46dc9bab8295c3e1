// Hybrid key files (.pub.json / .sec.json) and the sealed bundle (.cnsa2.qorm2).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "container/container.h"
#include "platform/json/reader.h"

namespace qorm2 {

inline constexpr std::string_view cnsa2Format = "QORM2-CNSA2";
inline constexpr std::string_view cnsa2Suite = "NSA-CNSA-2.0-HYBRID";
inline constexpr std::string_view cnsa2KEM = "X25519+ML-KEM-1024";
inline constexpr std::string_view cnsa2KDF = "HKDF-SHA384";

// writeKeyFile writes a map of text to text as a key file: members in ascending
// byte order of their keys, one per line indented by two spaces, no line break
// after the closing brace. It cannot fail.
std::string writeKeyFile(const std::map<std::string, std::string>& members);

// writeCnsa2PublicKeyFile / writeCnsa2SecretKeyFile build the two key documents
// ("suite" and the base64 of both keys), the secret one in text that wipes
// itself. They cannot fail.
std::string writeCnsa2PublicKeyFile(ByteView xPub, ByteView mlPub);
SecretText writeCnsa2SecretKeyFile(ByteView xSec, ByteView mlSec);

struct Cnsa2PublicKeys {
  Bytes XPub;
  Bytes MLPub;
};
struct Cnsa2SecretKeys {
  SecretBytes XSec;
  SecretBytes MLSec;
};

// readCnsa2PublicKeyFile reads "x25519_pub_b64" and "mlkem1024_pub_b64" (exact,
// case-sensitive keys, the last occurrence wins; a missing member is empty) and
// decodes them. It fails with the JSON reader's message when the text is not an
// object whose values are text, and with the decoder's message for bad base64.
// Lengths are not checked here.
[[nodiscard]] Result<Cnsa2PublicKeys> readCnsa2PublicKeyFile(std::string_view text);
// readCnsa2SecretKeyFile does the same for "x25519_sec_b64" and "mlkem1024_sec_b64".
[[nodiscard]] Result<Cnsa2SecretKeys> readCnsa2SecretKeyFile(std::string_view text);

// Cnsa2Bundle is the sealed bundle. String fields are views (into the parsed text
// or its Document when read, into caller-owned text when written); Container is
// the exact source text of the embedded container value.
struct Cnsa2Bundle {
  std::string_view Format;
  std::string_view Suite;
  std::string_view KEM;
  std::string_view KDF;
  std::string_view EphX25519PubB64;
  std::string_view MLKEM1024CTB64;
  std::string_view Container;
};

// writeCnsa2Bundle writes all seven members in order with two-space indentation,
// the container re-indented to the same layout (its strings and numbers keep their
// exact text), and no final line break. It fails with the JSON reader's message
// when Container is not valid JSON.
[[nodiscard]] Result<std::string> writeCnsa2Bundle(const Cnsa2Bundle& bundle);

// parseCnsa2Bundle reads a bundle with the record rules (keys matched without
// regard to case, unknown keys ignored, a value of the wrong type is an error). The
// views point into text and document. Fails with the JSON reader's message.
[[nodiscard]] Status parseCnsa2Bundle(std::string_view text, json::Document& document, Cnsa2Bundle& out);
// readCnsa2Bundle is parseCnsa2Bundle for a text already checked into document.
[[nodiscard]] Status readCnsa2Bundle(const json::Document& document, Cnsa2Bundle& out);

// readCnsa2BundleContainer binds the container record of a bundle read by
// parseCnsa2Bundle into `document`, from the text checked then: the container is
// not parsed a second time. A missing or null container reads as an empty text:
// "unexpected end of JSON input".
[[nodiscard]] Status readCnsa2BundleContainer(const json::Document& document, const Cnsa2Bundle& bundle,
                                              Qorm2Container& out);

}  // namespace qorm2
