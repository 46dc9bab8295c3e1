// SHA-256/SHA-384 and HKDF: the FIPS 180-4 examples, then every length around the block
// and padding boundaries, fed in odd pieces, checked against OpenSSL.
#include "crypto/sha2.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

namespace qorm2::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes depend on position as well as seed. The i >> 7 term keeps the data from repeating
// every 256 bytes: with seed 0, byte 0 is 0 but byte 256 is 2, so blocks handled in the wrong
// order change the digest.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 7));
  return b;
}

// Takes two hex digits per byte, so "ba78" becomes 0xba, 0x78. An odd last digit would be dropped
// by the division.
Bytes fromHex(const char* h) {
  Bytes out(std::strlen(h) / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(h + 2 * i, 2), nullptr, 16));
  return out;
}

template <class Hash>
Bytes digestInPieces(const Bytes& msg) {
  Hash h;
  std::size_t step = 1;
  // i advances by the piece just fed before step changes. Sizes run 1, 4, 13, 6, 2, 7, 5, 16, 15
  // and so on, between 1 and 17, so one piece covers bytes 54 to 68 and straddles the 64-byte
  // block edge, while another ends exactly at 128. The min clamps the last piece to what is left.
  // An empty message gets no update at all, only finish.
  for (std::size_t i = 0; i < msg.size(); i += step, step = step * 3 % 17 + 1)
    h.update(std::span(msg).subspan(i, std::min(step, msg.size() - i)));
  Bytes out(Hash::digestSize);
  h.finish(std::span<std::uint8_t, Hash::digestSize>(out.data(), Hash::digestSize));
  return out;
}

Bytes openSslDigest(const char* name, const Bytes& msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr), 1);
  out.resize(len);
  return out;
}

Bytes openSslHkdf(const char* digest, const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // An empty vector may have a null data(), so empty inputs point at this byte with length 0
  // instead.
  std::uint8_t empty = 0;
  auto p = [&](const Bytes& b) { return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data()); };
  // No mode is given, so OpenSSL does both extract and expand. The 0 after the digest name makes
  // it measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, p(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, p(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, p(info), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(Sha2, FipsExamples) {
  struct Case {
    std::string msg;
    const char* sha256;
    const char* sha384;
  };
  // The 56-byte message separates the two hashes: with the 0x80 byte and an 8-byte length it needs
  // 65 bytes, so a second SHA-256 block, while SHA-384 with its 16-byte length needs 73 and stays
  // within one 128-byte block.
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("message of " + std::to_string(c.msg.size()) + " bytes");
    const Bytes msg(c.msg.begin(), c.msg.end());
    Bytes h256(32), h384(48);
    sha256(std::span<std::uint8_t, 32>(h256), msg);
    sha384(std::span<std::uint8_t, 48>(h384), msg);
    EXPECT_EQ(h256, fromHex(c.sha256));
    EXPECT_EQ(h384, fromHex(c.sha384));
  }
}

// Lengths 0..300 cross both block sizes and every padding split (the length field fitting
// in the last block or spilling into another).
TEST(Sha2, AgreesWithOpenSslAtEveryLengthInPieces) {
  // The last length that fits one block is 55 for SHA-256 (55 + 1 + 8 = 64) and 111 for SHA-384
  // (111 + 1 + 16 = 128).
  for (std::size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes msg = pattern(n, static_cast<std::uint8_t>(n));
    ASSERT_EQ(digestInPieces<Sha256>(msg), openSslDigest("SHA256", msg));
    ASSERT_EQ(digestInPieces<Sha384>(msg), openSslDigest("SHA384", msg));
  }
}

// Salt (the HMAC key) shorter than, equal to and longer than a block (hashed first),
// empty parts, and outputs from one byte to the 255-block limit.
TEST(Hkdf, AgreesWithOpenSsl) {
  const std::size_t saltSizes[] = {0, 1, 32, 48, 63, 64, 65, 127, 128, 129, 300};
  // 97 is one byte past two SHA-384 blocks and three SHA-256 blocks, so the last block is cut to a
  // single byte.
  const std::size_t outSizes[] = {1, 31, 32, 33, 48, 97, 255 * 32, 255 * 48};
  std::uint8_t seed = 1;
  for (std::size_t s : saltSizes) {
    for (std::size_t o : outSizes) {
      SCOPED_TRACE("salt " + std::to_string(s) + ", output " + std::to_string(o));
      // Key and info lengths follow from the salt length: salt 0 makes all three empty, salt 63
      // gives an empty key with 27 bytes of info, salt 65 a 22-byte key with empty info.
      const Bytes ikm = pattern(s % 7 * 11, seed++), salt = pattern(s, seed++),
                  info = pattern(s % 5 * 9, seed++);
      // 255 * 48 is beyond what HKDF-SHA256 can produce, so that size runs for SHA-384 only.
      if (o <= 255 * 32) {
        Bytes out(o);
        ASSERT_TRUE(hkdfSha256(out, ikm, salt, info));
        ASSERT_EQ(out, openSslHkdf("SHA256", ikm, salt, info, o));
      }
      Bytes out(o);
      ASSERT_TRUE(hkdfSha384(out, ikm, salt, info));
      ASSERT_EQ(out, openSslHkdf("SHA384", ikm, salt, info, o));
    }
  }
}

TEST(Hkdf, RefusesEmptyAndOverlongOutputWithZeros) {
  // One byte over each limit. The 0xaa filling makes the zero check below prove that the refusing
  // call wrote the whole buffer.
  Bytes tooLong256(255 * 32 + 1, 0xaa), tooLong384(255 * 48 + 1, 0xaa);
  EXPECT_FALSE(hkdfSha256(tooLong256, Bytes{1}, {}, {}));
  EXPECT_FALSE(hkdfSha384(tooLong384, Bytes{1}, {}, {}));
  EXPECT_EQ(tooLong256, Bytes(tooLong256.size(), 0));
  EXPECT_EQ(tooLong384, Bytes(tooLong384.size(), 0));
  EXPECT_FALSE(hkdfSha384(std::span<std::uint8_t>{}, Bytes{1}, {}, {}));
}

}  // namespace
}  // namespace qorm2::crypto
