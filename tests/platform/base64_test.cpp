#include "platform/text/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qorm2 {
namespace {

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// OpenSSL's encoder serves as an independent reference for the standard alphabet.
std::string referenceEncode(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(base64Encode(asBytes(plain)), text);
    auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(asText(*decoded), plain);
  }
}

TEST(Base64, RoundTripsEveryShortLengthAgainstReference) {
  for (std::size_t n = 0; n <= 130; ++n) {
    Bytes data = randomBytes(n, static_cast<unsigned>(n));
    std::string text = base64Encode(data);
    ASSERT_EQ(text.size(), base64EncodedSize(n));
    EXPECT_EQ(text, referenceEncode(data)) << "length " << n;
    auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, data) << "length " << n;
    auto secret = base64DecodeSecret(text);
    ASSERT_TRUE(secret);
    EXPECT_EQ(Bytes(secret->begin(), secret->end()), data);
  }
}

TEST(Base64, AllByteValues) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  std::string text = base64Encode(data);
  EXPECT_EQ(text, referenceEncode(data));
  EXPECT_EQ(*base64Decode(text), data);
}

struct DecodeCase {
  std::string text;
  std::string plain;  // expected bytes when errorAt < 0
  long errorAt;       // -1: decodes
};

TEST(Base64, DecodeRulesAndErrorOffsets) {
  const std::string key43 = std::string(base64Encode(randomBytes(32, 7))).substr(0, 43);
  const DecodeCase cases[] = {
      // Line breaks are skipped anywhere, also around and inside the padding.
      {"QUJD\n", "ABC", -1},
      {"\r\nQUJD", "ABC", -1},
      {"QU\r\nJD", "ABC", -1},
      {"Q\nU\nJ\nD\n", "ABC", -1},
      {"QQ=\r\n=", "A", -1},
      {"QQ==\r\n\r\n", "A", -1},
      {"QUI=\n", "AB", -1},
      {"\n\n", "", -1},
      // Bits beyond the last whole byte may be anything.
      {"QR==", "A", -1},
      {"QUJ=", "AB", -1},
      {"QUK=", "AB", -1},
      // Foreign characters: the offset of the character itself.
      {"QU JD", "", 2},
      {" QUJD", "", 0},
      {"QUJD\t", "", 4},
      {"QUJD-_==", "", 4},
      {std::string("QUJD\0QUJD", 9), "", 4},
      {"\xef\xbb\xbfQUJD", "", 0},
      // The text ends inside a group: where the group's alphabet characters start.
      {"Q", "", 0},
      {"QQ", "", 0},
      {"QUJ", "", 0},
      {"QUJDQ", "", 4},
      {"QUJDQUJ", "", 4},
      {key43, "", 40},
      {"QUJD\nQQ", "", 5},
      // Line breaks inside the unfinished group are not counted back.
      {"QU\nJ", "", 1},
      // "=" too early in a group: its own offset.
      {"=QUJ", "", 0},
      {"Q=QU", "", 1},
      {"Q===", "", 1},
      {"====", "", 0},
      {"QUJD=", "", 4},
      {"QUJD====", "", 4},
      // A lone "=" after two characters needs its partner.
      {"QQ=", "", 3},
      {"QQ=\n", "", 4},
      {"QQ=A", "", 2},
      {"QQ=\nA", "", 3},
      // Nothing but line breaks may follow the padding.
      {"QQ==QUJD", "", 4},
      {"QUI=QUJD", "", 4},
      {"QUJ==", "", 4},
      {"QQ==\nx", "", 5},
      {"QQ== ", "", 4},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.text);
    if (c.errorAt < 0) {
      ASSERT_TRUE(got) << "text " << testing::PrintToString(c.text) << ": " << got.error().message;
      EXPECT_EQ(asText(*got), c.plain) << testing::PrintToString(c.text);
    } else {
      ASSERT_FALSE(got) << "text " << testing::PrintToString(c.text) << " decoded";
      EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(c.errorAt))
          << testing::PrintToString(c.text);
    }
  }
}

std::string wrapLines(const std::string& text, std::size_t width, const char* lineBreak) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out.append(text, i, width).append(lineBreak);
  return out;
}

TEST(Base64, DecodesInPlace) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 57u, 100u, 4096u, 100001u}) {
    Bytes data = randomBytes(n, static_cast<unsigned>(n) + 1);
    for (const char* lineBreak : {"", "\n", "\r\n"}) {
      std::string text = base64Encode(data);
      if (*lineBreak) text = wrapLines(text, 76, lineBreak);
      auto* buffer = reinterpret_cast<std::uint8_t*>(text.data());
      auto got = base64DecodeTo(text, buffer);
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(*got, n);
      EXPECT_EQ(Bytes(buffer, buffer + n), data) << "length " << n;
    }
  }
}

TEST(Base64, EncodeToWritesExactlyTheEncodedSize) {
  Bytes data = randomBytes(10, 3);
  std::string buffer(base64EncodedSize(data.size()) + 4, '#');
  base64EncodeTo(data, buffer.data());
  EXPECT_EQ(buffer, referenceEncode(data) + "####");
}

// Every byte outside the alphabet (but "=" and line breaks, which have rules of
// their own) at every place of a text long enough for the wide decoding path.
TEST(Base64, RefusesEveryForeignByteAtEveryPlace) {
  const std::string valid = base64Encode(randomBytes(72, 11));
  ASSERT_EQ(valid.size(), 96u);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (std::isalnum(b) || c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') continue;
    for (std::size_t at = 0; at < valid.size(); ++at) {
      std::string text = valid;
      text[at] = c;
      auto got = base64Decode(text);
      ASSERT_FALSE(got) << "byte " << b << " at " << at;
      ASSERT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(at));
    }
  }
}

TEST(Base64, ErrorOffsetCountsLineBreaksOfEarlierLines) {
  std::string text = wrapLines(base64Encode(randomBytes(300, 9)), 76, "\r\n");
  std::size_t bad = text.size() - 20;
  text[bad] = '*';
  auto got = base64Decode(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(bad));
}

}  // namespace
}  // namespace qorm2
