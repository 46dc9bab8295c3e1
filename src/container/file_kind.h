// The kinds of file this program writes, told apart by their first bytes, so
// that a file handed to a command that opens another kind is refused with what
// it is and which command opens it, before the checks of the command's own
// format could only say that its bytes are wrong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qorm2 {

enum class SealedKind {
  Other,          // none of those below: left to the checks of the command's own format
  Container,      // a JSON object with a top-level "ciphertext_b64" (in any letter case)
  Bundle,         // a JSON object with a top-level "container", "eph_x25519_pub_b64" or "mlkem1024_ct_b64"
  Stream,         // a file that begins with "QORM2S"
  PublicKeyFile,  // a JSON object with "x25519_pub_b64" or "mlkem1024_pub_b64" (exactly so spelled)
  SecretKeyFile,  // a JSON object with "x25519_sec_b64" or "mlkem1024_sec_b64" (exactly so spelled)
  MasterKeyFile,  // a whole file that is, less the white space around it, base64 of 32 bytes
};

// kindHeadLength is how many first bytes sealedKindOf looks at: enough for every
// top-level key a bundle or a key file written by this program has before its
// last one, and for a container's header.
inline constexpr std::size_t kindHeadLength = 16384;

// sealedKindOf tells the kind of a file from its first bytes: `head` is its first
// kindHeadLength bytes, or all of it when `whole`. A JSON object's kind comes
// from the top-level keys that `head` shows before its end or its first fault,
// so that a damaged file is still told by what precedes the damage; an object
// of none of these shapes, or a text that is not an object, is Other. It reads
// nothing else and cannot fail.
SealedKind sealedKindOf(std::string_view head, bool whole);

// sealedKindName is "container", "sealed bundle", "stream file", "public key
// file", "secret key file", "master key file", or "" for Other.
std::string_view sealedKindName(SealedKind kind) noexcept;

// wrongKind is the refusal of a file of `kind` (not Other) by a command that
// opens another kind, on one line: "<path> is a stream file: open it with
// open-stream", "<path> is a container: open it with unseal", "<path> is a
// sealed bundle: open it with pq-unseal", "<path> is a public key file: give it
// to pq-seal as -pub", "<path> is a secret key file: give it to pq-unseal as
// -sec", "<path> is a master key file: give it as -keyfile". Control characters
// in path are escaped.
Error wrongKind(std::string_view path, SealedKind kind);

// sealedKindUse is the part of that line after the colon ("open it with unseal").
std::string_view sealedKindUse(SealedKind kind) noexcept;

}  // namespace qorm2
