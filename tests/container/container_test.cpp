/*
 * Tests sealing and opening of containers held whole in memory, in both cipher modes. Sealed texts
 * are taken apart with the generic JSON reader and the bare cipher and key-derivation primitives,
 * and texts built by hand from the same formulas are given to the opener, so an error shared by
 * sealing and opening cannot hide in a round trip. The later tests edit a good container's text
 * and expect a particular error, or expect it still to open. Everything shares one fixed key, and
 * each test makes its own containers, so the tests can run in any order.
 */
#include "container/container.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"

namespace qorm2 {
namespace {

const Bytes testKey(32, 0x42);

// Replaces the first occurrence only. A missing `from` fails the test and leaves the text as it
// was, so a tampering case cannot quietly run on an untouched container.
std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A container's fields read back with the generic JSON reader, independent of
// the container code.
struct Fields {
  json::Document doc;
  // Looked up with operator[], so a member the container lacks reads as an empty string, and a
  // comparison with the expected value then fails.
  std::map<std::string, std::string> text;
};

Fields fieldsOf(const std::string& containerText) {
  Fields f;
  auto doc = json::parse(containerText);
  EXPECT_TRUE(doc) << doc.error().message;
  // The members are walked only after the document has reached its final place in f. The map holds
  // copies, so its strings do not depend on the document.
  f.doc = std::move(*doc);
  for (const auto& m : f.doc.root().members()) {
    // Strings are stored decoded, other kinds as their raw JSON, which is why tests compare
    // version with "2" and padded_bytes with "4096". A repeated key keeps its last value.
    f.text[std::string(m.key)] = std::string(m.value.kind == json::Kind::String ? m.value.text() : m.value.raw);
  }
  return f;
}

// openByHand decrypts a container with the primitives directly, as a reader
// working only from the format would, and returns the framed payload.
Bytes openByHand(const std::string& containerText, ByteView key) {
  Fields f = fieldsOf(containerText);
  const bool fips = f.text["cipher"] == "AES-256-GCM-FIPS";
  Bytes salt = *base64Decode(f.text["salt_b64"]);
  Bytes nonce = *base64Decode(f.text["nonce_b64"]);
  Bytes sealed = *base64Decode(f.text["ciphertext_b64"]);
  // The two modes differ in both the hash and the label given to HKDF. A change to either label or
  // hash in the container code makes the tag check below fail.
  auto subkey = fips ? hkdfSha384(key, salt, asBytes("QORM2-FIPS-AES256GCM-V2"), 32)
                     : hkdfSha256(key, salt, asBytes("QORM2-CONTAINER-V2"), 32);
  EXPECT_TRUE(subkey);
  // The last 16 bytes are the tag: a decoded ciphertext of 4112 bytes has a body of 4096.
  const std::size_t n = sealed.size() - 16;
  // The body is a view into sealed and is decrypted in place, so cutting off the tag afterwards
  // leaves exactly the framed payload to return.
  MutableByteView body(sealed.data(), n);
  ByteView tag(sealed.data() + n, 16);
  auto opened = fips ? aes256gcmOpen(*subkey, nonce, asBytes(f.text["aad"]), body, tag)
                     : xchacha20poly1305Open(*subkey, nonce, asBytes(f.text["aad"]), body, tag);
  EXPECT_TRUE(opened);
  sealed.resize(n);
  return sealed;
}

// sealByHand builds a container text from a framed payload with the format's
// formulas (XChaCha20 mode), the way another implementation would write it.
std::string sealByHand(Bytes payload, ByteView key) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 24> nonce{};
  // Fixed patterns keep the text the same on every run: the salt runs 1, 8, 15 up to 106, the
  // nonce 200 down to 177.
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(200 - i);
  const std::string saltB64 = base64Encode(salt);
  // The associated data repeats the salt's base64 text, which ties the header to the tag. The
  // opener refuses a container whose aad and salt disagree.
  const std::string aad = "QORM2|v2|xchacha20poly1305|" + saltB64;
  auto subkey = hkdfSha256(key, salt, asBytes("QORM2-CONTAINER-V2"), 32);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_TRUE(xchacha20poly1305Seal(*subkey, nonce, asBytes(aad), payload, tag));
  // Taken before the tag is appended, because padded_bytes counts the payload alone: a 256-byte
  // payload gives 256 here and 272 bytes under ciphertext_b64.
  const std::size_t padded = payload.size();
  payload.insert(payload.end(), tag.begin(), tag.end());
  return fmt::format(
      "{{\n    \"format\": \"QORM2\",\n    \"version\": 2,\n    \"cipher\": \"XChaCha20-Poly1305-IETF\",\n"
      "    \"kdf\": \"HKDF-SHA256\",\n    \"salt_b64\": \"{}\",\n    \"nonce_b64\": \"{}\",\n"
      "    \"aad\": \"{}\",\n    \"padded_bytes\": {},\n    \"ciphertext_b64\": \"{}\"\n}}",
      saltB64, base64Encode(nonce), aad, padded, base64Encode(payload));
}

// Builds a payload as a big-endian 32-bit length, the inner text and 0xEE fill. The length is
// passed separately from the text so that a test can make it lie. total must be at least 4, since
// the prefix is written unconditionally and total - 4 is unsigned.
Bytes frame(std::string_view inner, std::size_t total, std::uint32_t lengthField) {
  Bytes payload(total, 0xEE);
  payload[0] = static_cast<std::uint8_t>(lengthField >> 24);
  payload[1] = static_cast<std::uint8_t>(lengthField >> 16);
  payload[2] = static_cast<std::uint8_t>(lengthField >> 8);
  payload[3] = static_cast<std::uint8_t>(lengthField);
  std::memcpy(payload.data() + 4, inner.data(), std::min(inner.size(), total - 4));
  return payload;
}

std::string sealText(std::string_view plaintext, bool fips = false, std::int64_t bucket = 4096) {
  auto sealed = sealQorm2Mode(asBytes(plaintext), testKey, {"kat.txt", bucket, std::nullopt}, fips);
  EXPECT_TRUE(sealed) << sealed.error().message;
  return *sealed;
}

// Pins the exact bytes other readers depend on: member names and their order, layout, encodings,
// and the inner record. A failure here means the written format has changed, even if round trips
// still pass.
TEST(Container, SealWritesEveryFieldAsTheFormatFixesIt) {
  for (bool fips : {false, true}) {
    const std::string text = sealText("hello <world> & more", fips);
    Fields f = fieldsOf(text);
    std::vector<std::string> keys;
    for (const auto& m : f.doc.root().members()) keys.emplace_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "cipher", "kdf", "salt_b64", "nonce_b64",
                                              "aad", "padded_bytes", "ciphertext_b64"}));
    EXPECT_EQ(f.text["format"], "QORM2");
    EXPECT_EQ(f.text["version"], "2");
    EXPECT_EQ(f.text["cipher"], fips ? "AES-256-GCM-FIPS" : "XChaCha20-Poly1305-IETF");
    EXPECT_EQ(f.text["kdf"], fips ? "HKDF-SHA384" : "HKDF-SHA256");
    // A 16-byte salt takes 24 base64 characters, the last two of them padding.
    EXPECT_EQ(f.text["salt_b64"].size(), 24u);
    EXPECT_TRUE(f.text["salt_b64"].ends_with("=="));
    // 12 nonce bytes for AES-GCM make 16 characters, 24 for XChaCha20 make 32, neither with
    // padding.
    EXPECT_EQ(f.text["nonce_b64"].size(), fips ? 16u : 32u);
    EXPECT_EQ(f.text["aad"],
              (fips ? "QORM2|v2|aes256gcm-fips|" : "QORM2|v2|xchacha20poly1305|") + f.text["salt_b64"]);
    EXPECT_EQ(f.text["padded_bytes"], "4096");
    EXPECT_EQ(base64Decode(f.text["ciphertext_b64"])->size(), 4096u + 16);
    // Indented layout: four spaces, one key a line, no final line break.
    EXPECT_TRUE(text.starts_with("{\n    \"format\": \"QORM2\",\n    \"version\": 2,\n"));
    EXPECT_TRUE(text.ends_with("=\"\n}"));  // 4112 bytes leave one pad character

    const Bytes payload = openByHand(text, testKey);
    const std::uint32_t length = (payload[0] << 24) | (payload[1] << 16) | (payload[2] << 8) | payload[3];
    const std::string inner(payload.begin() + 4, payload.begin() + 4 + length);
    auto doc = json::parse(inner);
    ASSERT_TRUE(doc);
    const json::Value meta = doc->root().members().begin()->value;
    // The seal chooses ts itself, so its raw text is read back and put into the expected record.
    // Everything else in the record is compared literally, including orig_size 20, the length of
    // the plaintext.
    std::string ts;
    for (const auto& m : meta.members()) {
      if (m.key == "ts") ts = m.value.raw;
    }
    EXPECT_EQ(inner,
              fmt::format("{{\"meta\":{{\"filename\":\"kat.txt\",\"mime\":\"text/plain; charset=utf-8\","
                          "\"orig_size\":20,\"ts\":{}}},\"data_b64\":\"{}\"}}",
                          ts, base64Encode(asBytes("hello <world> & more"))));
  }
}

TEST(Container, RoundTripsInBothModes) {
  std::string big(300000, '\0');
  // Multiplying by an odd number runs through all 256 byte values, and adding i >> 8 makes
  // neighbouring 256-byte blocks differ, so a block that is lost, repeated or swapped with its
  // neighbour shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 8));
  for (bool fips : {false, true}) {
    for (const std::string& plaintext : {std::string(), std::string("x"), big}) {
      auto opened = unsealQorm2(sealText(plaintext, fips), testKey);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(asText(opened->plaintext.view()), plaintext);
      EXPECT_EQ(opened->meta.Filename, "kat.txt");
      EXPECT_EQ(opened->meta.OrigSize, static_cast<std::int64_t>(plaintext.size()));
    }
  }
}

TEST(Container, EmptyFileIsPlainTextInOneBucket) {
  Fields f = fieldsOf(sealText(""));
  EXPECT_EQ(f.text["padded_bytes"], "4096");
  auto opened = unsealQorm2(sealText(""), testKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->meta.Mime, "text/plain; charset=utf-8");
  EXPECT_EQ(opened->plaintext.size(), 0u);
}

std::size_t innerLengthOf(const std::string& containerText) {
  Bytes payload = openByHand(containerText, testKey);
  // Each byte is widened before shifting, so a high first byte cannot reach the sign bit of an
  // int.
  return (std::size_t{payload[0]} << 24) | (std::size_t{payload[1]} << 16) | (std::size_t{payload[2]} << 8) |
         payload[3];
}

// sealWithInnerLength seals a file whose inner text is exactly `inner` bytes long,
// by choosing the file size and then lengthening the file name.
std::string sealWithInnerLength(std::size_t inner, std::int64_t bucket) {
  // Leaves about 130 bytes for the JSON around the data. For inner 4092 this gives 990 * 3 = 2970
  // bytes of file, or 3960 base64 characters, and 132 bytes for the rest.
  const Bytes data(inner > 130 ? (inner - 130) / 4 * 3 : 0, 'a');
  // The trial seal with a one-letter name measures the real overhead. Each further 'k' then adds
  // exactly one byte to the inner text.
  const std::size_t probe = innerLengthOf(*sealQorm2Mode(data, testKey, {"k", bucket, std::nullopt}, false));
  // If the trial were already longer than wanted, the unsigned subtraction below would wrap into
  // an enormous name length.
  EXPECT_LE(probe, inner);
  const std::string filename(1 + inner - probe, 'k');
  return *sealQorm2Mode(data, testKey, {filename, bucket, std::nullopt}, false);
}

TEST(Container, PaddingRoundsUpToTheBucket) {
  struct Case {
    std::int64_t bucket;
    std::size_t inner;
    std::int64_t padded;
  };
  // The 4-byte prefix counts towards the bucket: 4 + 4092 fills 4096 exactly, while 4 + 4093 =
  // 4097 needs 8192. The last three cases show that a bucket below 256, zero and negative
  // included, acts as 256: with 255, 4 + 252 gives 256 rather than 510.
  for (const Case& c : {Case{4096, 4092, 4096}, Case{4096, 4093, 8192}, Case{1000, 996, 1000},
                        Case{1000, 997, 2000}, Case{255, 252, 256}, Case{0, 253, 512}, Case{-7, 120, 256}}) {
    const std::string sealed = sealWithInnerLength(c.inner, c.bucket);
    ASSERT_EQ(innerLengthOf(sealed), c.inner) << c.bucket;
    EXPECT_EQ(fieldsOf(sealed).text["padded_bytes"], std::to_string(c.padded)) << c.bucket << " " << c.inner;
  }
}

// A salt and nonce repeated under one key would repeat the keystream and expose how two plaintexts
// differ. Both are compared on their own, because a differing ciphertext could come from just one
// of them changing.
TEST(Container, SameInputSealsDifferentlyEachTime) {
  Fields a = fieldsOf(sealText("same"));
  Fields b = fieldsOf(sealText("same"));
  EXPECT_NE(a.text["salt_b64"], b.text["salt_b64"]);
  EXPECT_NE(a.text["nonce_b64"], b.text["nonce_b64"]);
  EXPECT_NE(a.text["ciphertext_b64"], b.text["ciphertext_b64"]);
}

// The record only describes how a key was made. The seal still uses testKey as given, copies the
// four values and puts the algorithm's name in front of kdf.
TEST(Container, PassphraseRecordIsCopied) {
  const PassphraseRecord kdf{"ARGON2ID13", "AAAAAAAAAAAAAAAAAAAAAA==", 2, 67108864};
  for (bool fips : {false, true}) {
    auto sealed = sealQorm2Mode(asBytes("p"), testKey, {"pass.bin", 4096, kdf}, fips);
    ASSERT_TRUE(sealed);
    Fields f = fieldsOf(*sealed);
    EXPECT_EQ(f.text["kdf"], fips ? "ARGON2ID13+HKDF-SHA384" : "ARGON2ID13+HKDF-SHA256");
    EXPECT_EQ(f.text["kdf_alg"], "ARGON2ID13");
    EXPECT_EQ(f.text["kdf_salt_b64"], "AAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ(f.text["kdf_opslimit"], "2");
    EXPECT_EQ(f.text["kdf_memlimit"], "67108864");
    // The passphrase members must sit between kdf and salt_b64.
    EXPECT_TRUE(sealed->find("\"kdf_alg\"") > sealed->find("\"kdf\"") &&
                sealed->find("\"kdf_memlimit\"") < sealed->find("\"salt_b64\""));
  }
}

TEST(Container, AContainerBuiltFromTheFormulasOpens) {
  const std::string inner =
      R"({"meta":{"filename":"hand.txt","mime":"x","orig_size":5,"ts":7},"data_b64":"aGVsbG8="})";
  auto opened = unsealQorm2(sealByHand(frame(inner, 256, inner.size()), testKey), testKey);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(asText(opened->plaintext.view()), "hello");
  EXPECT_EQ(opened->meta.Filename, "hand.txt");
  EXPECT_EQ(opened->meta.TS, 7);
}

// These payloads are sealed correctly, so the tag passes and the error comes from the framing or
// the inner record.
TEST(Container, MalformedPayloadsUnderAValidTag) {
  const std::string inner = R"({"meta":{},"data_b64":"aGVsbG8="})";
  const std::string badData = R"({"meta":{},"data_b64":"aGVsbG8"})";
  struct Case {
    Bytes payload;
    std::string error;
  };
  // Three bytes cannot hold the 4-byte prefix. A length of zero is refused, and so is 253, since 4
  // + 253 is one more than the 256 bytes present. The unpadded base64 has seven characters, and
  // the error names offset 4, where its incomplete last group begins.
  const std::vector<Case> cases{
      {Bytes{0, 0, 0}, "corrupt framed payload"},
      {frame(inner, 256, 0), "invalid inner length prefix"},
      {frame(inner, 256, 253), "invalid inner length prefix"},
      {frame(badData, 256, static_cast<std::uint32_t>(badData.size())),
       "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto opened = unsealQorm2(sealByHand(c.payload, testKey), testKey);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error);
  }
  // A length prefix that exactly fills the payload is fine.
  EXPECT_TRUE(unsealQorm2(sealByHand(frame(inner, inner.size() + 4, inner.size()), testKey), testKey));
}

TEST(Container, OpeningChecksRunInOrder) {
  const std::string x = sealText("secret");
  const std::string f = sealText("secret", true);
  Fields xf = fieldsOf(x);
  Fields ff = fieldsOf(f);
  // Decodes to 16 bytes, so it passes the length check and is refused only because the aad still
  // names the old salt.
  const std::string otherSalt = "AQIDBAUGBwgJCgsMDQ4PEA==";
  std::string flipped = xf.text["ciphertext_b64"];
  // Swaps in a different but valid base64 character, so decoding succeeds and the tag is what
  // fails. Writing a fixed letter would sometimes leave the text unchanged.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Several edits break more than one rule, and the expected message shows which check speaks
  // first: a 15-byte salt also disagrees with the aad, yet the salt's length is reported.
  // Undecodable base64 gets the length error in the salt but a decoding error in the nonce.
  // Replacing the salt's text touches only salt_b64, which comes before the copy inside aad.
  const std::vector<Case> cases{
      {"not json", "{", "unexpected end of JSON input"},
      {"format case", replaceOnce(x, "\"QORM2\"", "\"qorm2\""), "not a valid QORM2 v2 container"},
      {"version 1", replaceOnce(x, "\"version\": 2", "\"version\": 1"), "not a valid QORM2 v2 container"},
      {"version 3", replaceOnce(x, "\"version\": 2", "\"version\": 3"), "not a valid QORM2 v2 container"},
      {"salt 15", replaceOnce(x, xf.text["salt_b64"], "AAAAAAAAAAAAAAAAAAAA"), "invalid QORM2 salt length"},
      {"salt 17", replaceOnce(x, xf.text["salt_b64"], "AAAAAAAAAAAAAAAAAAAAAAA="),
       "invalid QORM2 salt length"},
      {"salt not b64", replaceOnce(x, xf.text["salt_b64"], "!!"), "invalid QORM2 salt length"},
      {"nonce not b64", replaceOnce(x, xf.text["nonce_b64"], "abc"), "illegal base64 data at input byte 0"},
      {"cipher case", replaceOnce(x, "XChaCha20-Poly1305-IETF", "xchacha20-poly1305-ietf"),
       "unsupported QORM2 cipher: xchacha20-poly1305-ietf"},
      {"aad changed", replaceOnce(x, "QORM2|v2|xchacha20poly1305|", "QORM2|v2|xchacha20poly1306|"),
       "invalid QORM2 header or nonce"},
      {"other salt", replaceOnce(x, "\"salt_b64\": \"" + xf.text["salt_b64"], "\"salt_b64\": \"" + otherSalt),
       "invalid QORM2 header or nonce"},
      {"nonce short", replaceOnce(x, xf.text["nonce_b64"], base64Encode(Bytes(23, 1))),
       "invalid QORM2 header or nonce"},
      {"nonce long", replaceOnce(x, xf.text["nonce_b64"], base64Encode(Bytes(25, 1))),
       "invalid QORM2 header or nonce"},
      {"short ciphertext", replaceOnce(x, xf.text["ciphertext_b64"], base64Encode(Bytes(15, 1))),
       "invalid QORM2 header or nonce"},
      {"fips as xchacha", replaceOnce(f, "AES-256-GCM-FIPS", "XChaCha20-Poly1305-IETF"),
       "invalid QORM2 header or nonce"},
      {"xchacha as fips", replaceOnce(x, "XChaCha20-Poly1305-IETF", "AES-256-GCM-FIPS"),
       "invalid QORM2-FIPS header or nonce"},
      {"fips nonce", replaceOnce(f, ff.text["nonce_b64"], base64Encode(Bytes(13, 1))),
       "invalid QORM2-FIPS header or nonce"},
      {"ciphertext flipped", replaceOnce(x, xf.text["ciphertext_b64"], flipped),
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
      {"nonce changed", replaceOnce(x, xf.text["nonce_b64"], base64Encode(Bytes(24, 1))),
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
  };
  for (const Case& c : cases) {
    auto opened = unsealQorm2(c.text, testKey);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, c.error) << c.name;
  }
  // A wrong key gives the same message as altered ciphertext, as the tag cannot tell the two
  // apart.
  auto wrongKey = unsealQorm2(x, Bytes(32, 0x43));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message,
            "authentication failed: invalid key, passphrase, or tampered ciphertext");
}

TEST(Container, ReadingIsLenientWhereTheFormatAllows) {
  const std::string x = sealText("lenient");
  Fields xf = fieldsOf(x);
  std::string saltWithBreak = xf.text["salt_b64"];
  // Inserts the JSON escapes, not raw control characters, which a JSON string may not contain. The
  // container opens although its aad holds the salt without the break.
  saltWithBreak.insert(8, "\\r\\n");
  // Member names match in any case, and the last of a repeated member counts, so the bogus cipher
  // gives way to the real one after it. Unknown members and the values of kdf, kdf_alg and
  // padded_bytes do not stop an opening with a ready key.
  for (const std::string& text : {
           replaceOnce(x, "\"format\"", "\"FORMAT\""),
           replaceOnce(x, "\"kdf\": \"HKDF-SHA256\"", "\"kdf\": \"anything\", \"extra\": [1, {\"a\": null}]"),
           replaceOnce(x, "\"padded_bytes\": 4096", "\"padded_bytes\": 1"),
           replaceOnce(x, "\"kdf\": \"HKDF-SHA256\"", "\"kdf\": \"HKDF-SHA256\", \"kdf_alg\": \"zzz\""),
           replaceOnce(x, "\"salt_b64\": \"" + xf.text["salt_b64"], "\"salt_b64\": \"" + saltWithBreak),
           replaceOnce(x, "\"cipher\"", "\"cipher\": \"bogus\", \"CIPHER\""),
       }) {
    auto opened = unsealQorm2(text, testKey);
    ASSERT_TRUE(opened) << opened.error().message << "\n" << text.substr(0, 400);
    EXPECT_EQ(asText(opened->plaintext.view()), "lenient");
  }
}

// The same key and salt must give unrelated subkeys in the two modes, so that one key never serves
// two ciphers.
TEST(Container, FipsAndXChaChaSubkeysDiffer) {
  const Bytes salt(16, 9);
  auto a = deriveQorm2Subkey(testKey, salt);
  auto b = deriveQorm2FipsSubkey(testKey, salt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(asText(a->view()), asText(b->view()));
}

TEST(Container, HugeBucketIsRefusedNotAllocated) {
  // Rounding up to buckets this large must end in an error before any buffer of that size is
  // requested. At the maximum, adding to the bucket in signed arithmetic would also overflow.
  for (std::int64_t bucket : {std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
    auto sealed = sealQorm2Mode(asBytes("x"), testKey, {"x", bucket, std::nullopt}, false);
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().message.find("too large"), std::string::npos);
  }
}

}  // namespace
}  // namespace qorm2
