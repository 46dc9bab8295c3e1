// unsealQorm2 under a fixed key. The first byte picks what the rest is:
//   even: the container text itself (seeds are real containers under the key);
//   odd:  a framed payload (length prefix, inner JSON, padding) that is sealed
//         here under the key, so that the checks behind the tag are reached too.
// Whatever it is fed, unseal either fails with a message or returns plaintext
// whose metadata writes back out as a record.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "container/container.h"
#include "platform/crypto/aead.h"
#include "platform/text/base64.h"

using namespace qorm2;

namespace {

constexpr std::array<std::uint8_t, 32> fuzzKey = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

std::string sealFramedPayload(ByteView framed) {
  const std::array<std::uint8_t, 16> salt{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const std::array<std::uint8_t, xchachaNonceSize> nonce{9};
  const std::string saltB64 = base64Encode(salt);
  const std::string nonceB64 = base64Encode(nonce);
  const std::string aad = "QORM2|v2|xchacha20poly1305|" + saltB64;
  auto subkey = deriveQorm2Subkey(fuzzKey, salt);
  if (!subkey) std::abort();
  Bytes sealed(framed.begin(), framed.end());
  sealed.resize(framed.size() + aeadTagSize);
  std::span<std::uint8_t, aeadTagSize> tag(sealed.data() + framed.size(), aeadTagSize);
  if (!xchacha20poly1305Seal(*subkey, nonce, asBytes(aad), {sealed.data(), framed.size()}, tag)) std::abort();
  const std::string ciphertextB64 = base64Encode(sealed);
  Qorm2Container c;
  c.Format = "QORM2";
  c.Version = qorm2Version;
  c.Cipher = "xchacha20poly1305";
  c.KDF = "HKDF-SHA256";
  c.SaltB64 = saltB64;
  c.NonceB64 = nonceB64;
  c.AAD = aad;
  c.PaddedBytes = static_cast<std::int64_t>(framed.size());
  c.CiphertextB64 = ciphertextB64;
  return writeQorm2Container(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  std::string text;
  if (data[0] & 1) {
    text = sealFramedPayload(rest);
  } else {
    text.assign(asText(rest));
  }
  auto opened = unsealQorm2(text, fuzzKey);
  if (!opened) {
    if (opened.error().message.empty()) std::abort();
    return 0;
  }
  std::string out;
  json::Writer writer(out);
  writeQorm2Meta(writer, opened->meta);
  if (!json::parse(out)) std::abort();
  return 0;
}
