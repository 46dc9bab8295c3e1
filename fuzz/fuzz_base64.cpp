// Base64 decoding of hostile text, and two round trips: any bytes encode and
// decode back to themselves, and text that decodes re-encodes to text that
// decodes to the same bytes. The in-place and secret decoders must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/base64.h"

using namespace qorm2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string encoded = base64Encode({data, size});
  if (encoded.size() != base64EncodedSize(size)) std::abort();
  auto back = base64Decode(encoded);
  if (!back || back->size() != size || (size > 0 && std::memcmp(back->data(), data, size) != 0)) std::abort();

  auto decoded = base64Decode(text);
  auto secret = base64DecodeSecret(text);
  std::string inPlace(text);
  auto inPlaceLength = base64DecodeTo(inPlace, reinterpret_cast<std::uint8_t*>(inPlace.data()));
  if (decoded.has_value() != secret.has_value() || decoded.has_value() != inPlaceLength.has_value())
    std::abort();
  if (!decoded) {
    if (decoded.error().message != secret.error().message) std::abort();
    if (decoded.error().message.rfind("illegal base64 data at input byte ", 0) != 0) std::abort();
    return 0;
  }
  if (decoded->size() > base64DecodedMaxSize(size)) std::abort();
  if (secret->size() != decoded->size() || *inPlaceLength != decoded->size()) std::abort();
  if (!decoded->empty() && (std::memcmp(secret->data(), decoded->data(), decoded->size()) != 0 ||
                            std::memcmp(inPlace.data(), decoded->data(), decoded->size()) != 0)) {
    std::abort();
  }
  auto again = base64Decode(base64Encode(*decoded));
  if (!again || *again != *decoded) std::abort();
  return 0;
}
