// The program's own SHA-256, SHA-384 and HKDF against OpenSSL's. The input is split into
// a message fed in pieces whose sizes come from the input too, and HKDF's salt, key,
// info and output length, so that buffering, padding and the HMAC key paths (short,
// block-sized, hashed) all meet arbitrary data.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "crypto/sha2.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class Hash>
Bytes ours(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> steps) {
  Hash h;
  std::size_t at = 0, i = 0;
  while (at < msg.size()) {
    const std::size_t step = steps.empty() ? msg.size() : std::size_t{steps[i++ % steps.size()]} * 3 + 1;
    const std::size_t n = std::min(step, msg.size() - at);
    h.update(msg.subspan(at, n));
    at += n;
  }
  Bytes out(Hash::digestSize);
  h.finish(std::span<std::uint8_t, Hash::digestSize>(out.data(), Hash::digestSize));
  return out;
}

Bytes theirs(const char* name, std::span<const std::uint8_t> msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr) != 1)
    std::abort();
  out.resize(len);
  return out;
}

Bytes theirHkdf(const char* digest, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::size_t n) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::uint8_t empty = 0;
  auto p = [&](std::span<const std::uint8_t> b) {
    return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, p(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, p(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, p(info), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  if (ctx == nullptr || EVP_KDF_derive(ctx, out.data(), n, params) != 1) std::abort();
  EVP_KDF_CTX_free(ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Header: how many bytes go to the piece sizes, the salt and the info, and the output length.
  const std::size_t stepBytes = data[0] % 8, saltBytes = data[1], infoBytes = data[2] % 64;
  const std::size_t outLength = std::size_t{data[3]} * 13 % (255 * 32) + 1;
  std::span<const std::uint8_t> rest(data + 4, size - 4);
  auto take = [&](std::size_t n) {
    n = std::min(n, rest.size());
    auto part = rest.first(n);
    rest = rest.subspan(n);
    return part;
  };
  const auto steps = take(stepBytes);
  const auto salt = take(saltBytes);
  const auto info = take(infoBytes);
  const auto msg = rest;

  if (ours<qorm2::crypto::Sha256>(msg, steps) != theirs("SHA256", msg)) std::abort();
  if (ours<qorm2::crypto::Sha384>(msg, steps) != theirs("SHA384", msg)) std::abort();

  Bytes out256(outLength), out384(outLength);
  if (!qorm2::crypto::hkdfSha256(out256, msg, salt, info) ||
      !qorm2::crypto::hkdfSha384(out384, msg, salt, info))
    std::abort();
  if (out256 != theirHkdf("SHA256", msg, salt, info, outLength)) std::abort();
  if (out384 != theirHkdf("SHA384", msg, salt, info, outLength)) std::abort();
  return 0;
}
