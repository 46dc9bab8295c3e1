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

Result<Qorm2Opened> openCnsa2Bundle(const json::Document& document, const Cnsa2Bundle& bundle,
                                    const Cnsa2SecretKeys& recipient) {
  auto ephPub = base64Decode(bundle.EphX25519PubB64);
  if (!ephPub) return std::unexpected(ephPub.error());
  auto ct = base64Decode(bundle.MLKEM1024CTB64);
  if (!ct) return std::unexpected(ct.error());
  auto key = cnsa2DecapsHybrid(recipient.XSec, recipient.MLSec, *ephPub, *ct);
  if (!key) return std::unexpected(key.error());
  Qorm2Container record;
  if (auto s = readCnsa2BundleContainer(document, bundle, record); !s) return std::unexpected(s.error());
  return openQorm2Record(record, *key);
}

}  // namespace qorm2
