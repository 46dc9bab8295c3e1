/*
 * Sealing runs a hybrid encapsulation against the recipient's public keys, seals a container under
 * the resulting master key, and stores the base64 of the ephemeral public key and ciphertext
 * beside it in the bundle record. Opening goes the other way: those two fields and the recipient's
 * secret keys give the key back, and that key opens the container. The file variant produces the
 * same record fields but streams the payload, so it has the record written first and then wraps
 * its two halves around the sealed output.
 */
#include "pq/bundle.h"

#include "platform/text/base64.h"
#include "pq/hybrid.h"

namespace qorm2 {

Result<std::string> sealCnsa2Bundle(ByteView plaintext, std::string_view filename,
                                    const Cnsa2PublicKeys& recipient) {
  auto encapsulated = cnsa2EncapsHybrid(recipient.XPub, recipient.MLPub);
  if (!encapsulated) return std::unexpected(encapsulated.error());
  auto container = sealQorm2(plaintext, encapsulated->MasterKey, {filename, defaultPadBucket, std::nullopt});
  if (!container) return std::unexpected(container.error());
  const std::string ephPub = base64Encode(encapsulated->EphPub);
  const std::string ct = base64Encode(encapsulated->CtPQ);
  return writeCnsa2Bundle({cnsa2Format, cnsa2Suite, cnsa2KEM, cnsa2KDF, ephPub, ct, *container});
}

Result<SecretBytes> decapsulateCnsa2Bundle(const Cnsa2Bundle& bundle, const Cnsa2SecretKeys& recipient) {
  auto ephPub = base64Decode(bundle.EphX25519PubB64);
  if (!ephPub) return std::unexpected(ephPub.error());
  auto ct = base64Decode(bundle.MLKEM1024CTB64);
  if (!ct) return std::unexpected(ct.error());
  // ML-KEM decapsulation by its standard yields an unrelated secret for a ciphertext that does not
  // match, so a wrong recipient may only show up when the container is opened.
  return cnsa2DecapsHybrid(recipient.XSec, recipient.MLSec, *ephPub, *ct);
}

Result<Qorm2Opened> openCnsa2Bundle(const json::Document& document, const Cnsa2Bundle& bundle,
                                    const Cnsa2SecretKeys& recipient) {
  auto key = decapsulateCnsa2Bundle(bundle, recipient);
  if (!key) return std::unexpected(key.error());
  Qorm2Container record;
  if (auto s = readCnsa2BundleContainer(document, bundle, record); !s) return std::unexpected(s.error());
  return openQorm2Record(record, *key);
}

Status sealCnsa2BundleFile(SealInput& input, std::string_view filename, const Cnsa2PublicKeys& recipient,
                           const std::string& outPath, const ProgressFn& progress,
                           std::span<const FileId> keys) {
  auto encapsulated = cnsa2EncapsHybrid(recipient.XPub, recipient.MLPub);
  if (!encapsulated) return std::unexpected(encapsulated.error());
  auto seal = prepareQorm2Seal(input.size(), input.head(), encapsulated->MasterKey,
                               {filename, defaultPadBucket, std::nullopt}, false);
  if (!seal) return std::unexpected(seal.error());
  // The bundle is written around a stand-in ciphertext, then split where it stands.
  const std::string ephPub = base64Encode(encapsulated->EphPub);
  const std::string ct = base64Encode(encapsulated->CtPQ);
  const std::string container = seal->before() + "@" + seal->after();
  auto bundle = writeCnsa2Bundle({cnsa2Format, cnsa2Suite, cnsa2KEM, cnsa2KDF, ephPub, ct, container});
  if (!bundle) return std::unexpected(bundle.error());
  // Searching from the end takes the last match, so an equal run earlier in the text is not cut.
  const std::size_t at = bundle->rfind("\"@\"");
  // Both quotes stay and only the @ goes: with the match at 10, the first half is characters 0 to
  // 10, ending in the opening quote, and the second starts at 12, the closing quote.
  seal->reframe(bundle->substr(0, at + 1), bundle->substr(at + 2));
  // outPath is first used here, so a failure in an earlier step leaves it untouched.
  return writeSealFile(*seal, input, outPath, progress, keys);
}

}  // namespace qorm2
