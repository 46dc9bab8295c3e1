// Bundles sealed for the holder of a hybrid key pair (.cnsa2.qorm2): a fresh
// X25519 + ML-KEM-1024 encapsulation, a container sealed under the key it
// derives, and the bundle record around both.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "container/container.h"
#include "container/container_file.h"
#include "platform/bytes.h"
#include "platform/json/reader.h"
#include "pq/keyfiles.h"

namespace qorm2 {

// sealCnsa2Bundle seals plaintext as `filename` for the recipient's public keys
// (bucket 4096, XChaCha20 mode) and returns the bundle text. Fails with the
// encapsulation's, sealQorm2's or the bundle writer's error. The derived key is
// wiped on every return.
[[nodiscard]] Result<std::string> sealCnsa2Bundle(ByteView plaintext, std::string_view filename,
                                                  const Cnsa2PublicKeys& recipient);

// openCnsa2Bundle decodes the bundle's ephemeral public key and ML-KEM
// ciphertext, decapsulates with the recipient's secret keys and opens the
// embedded container in full, so nothing is released unauthenticated. The
// bundle is one that parseCnsa2Bundle read into `document`: the container is
// bound from the text checked then, not parsed again. Fails with the base64
// decoder's, the decapsulation's, the container record's or the opening's
// error, in that order. The derived key is wiped on every return.
[[nodiscard]] Result<Qorm2Opened> openCnsa2Bundle(const json::Document& document, const Cnsa2Bundle& bundle,
                                                  const Cnsa2SecretKeys& recipient);

// sealCnsa2BundleFile is sealCnsa2Bundle for a file, streamed: the bundle is
// written to outPath through a Replacement as input is read (writeSealFile,
// which never writes one of keys).
// Fails with the encapsulation's, the seal's, the bundle writer's, the input's or
// the output's error, in that order.
[[nodiscard]] Status sealCnsa2BundleFile(SealInput& input, std::string_view filename,
                                         const Cnsa2PublicKeys& recipient, const std::string& outPath,
                                         const ProgressFn& progress = {}, std::span<const FileId> keys = {});

// decapsulateCnsa2Bundle decodes the bundle's ephemeral public key and ML-KEM
// ciphertext and decapsulates them with the recipient's secret keys: the key
// its container is sealed under. Fails with the base64 decoder's or the
// decapsulation's error, in that order (openCnsa2Bundle's first steps).
[[nodiscard]] Result<SecretBytes> decapsulateCnsa2Bundle(const Cnsa2Bundle& bundle,
                                                         const Cnsa2SecretKeys& recipient);

}  // namespace qorm2
