/*
 * Checks the text forms of the hybrid scheme: the public and secret key files, and the bundle that
 * carries a key exchange together with an embedded container. The writers are held to byte-exact
 * output, since layout and member order are part of the format. The readers are then run on that
 * output and on hand-written JSON. The two readers differ in a way the tests fix: key files match
 * member names exactly, bundles match them without regard to case.
 */
#include "pq/keyfiles.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/base64.h"

namespace qorm2 {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes copyOf(ByteView v) { return Bytes(v.begin(), v.end()); }

TEST(KeyFiles, PublicAndSecretLayoutsAreByteExact) {
  const Bytes x = filled(32, 0xab), ml = filled(1568, 0x5c);
  const std::string xB64 = base64Encode(x), mlB64 = base64Encode(ml);
  // Padded base64 takes 4 characters for every started group of 3 bytes: 32 bytes are 11 groups
  // and 44 characters, 1568 bytes are 523 groups and 2092 characters.
  ASSERT_EQ(xB64.size(), 44u);
  ASSERT_EQ(mlB64.size(), 2092u);
  // Members are sorted by name and indented by two spaces, and no line feed follows the closing
  // brace.
  EXPECT_EQ(writeCnsa2PublicKeyFile(x, ml),
            "{\n  \"mlkem1024_pub_b64\": \"" + mlB64 +
                "\",\n  \"suite\": \"NSA-CNSA-2.0-HYBRID\",\n  \"x25519_pub_b64\": \"" + xB64 + "\"\n}");
  const Bytes mlSec = filled(3168, 0x11);
  const std::string mlSecB64 = base64Encode(mlSec);
  ASSERT_EQ(mlSecB64.size(), 4224u);
  EXPECT_EQ(writeCnsa2SecretKeyFile(x, mlSec).view(),
            "{\n  \"mlkem1024_sec_b64\": \"" + mlSecB64 +
                "\",\n  \"suite\": \"NSA-CNSA-2.0-HYBRID\",\n  \"x25519_sec_b64\": \"" + xB64 + "\"\n}");
}

TEST(KeyFiles, MapMembersComeOutInByteOrder) {
  // Upper case sorts before lower case because bytes are compared: B is 0x42, a is 0x61, b is
  // 0x62. The order in the initializer has no effect.
  EXPECT_EQ(writeKeyFile({{"b", "2"}, {"B", "3"}, {"a", "1"}}),
            "{\n  \"B\": \"3\",\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

TEST(KeyFiles, ReadingLooksUpExactKeysLastWins) {
  const Bytes x = filled(32, 1), ml = filled(1568, 2);
  auto keys = readCnsa2PublicKeyFile(writeCnsa2PublicKeyFile(x, ml));
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  EXPECT_EQ(keys->XPub, x);
  EXPECT_EQ(keys->MLPub, ml);

  // The last occurrence counts; the suite and other members are not looked at.
  auto dup = readCnsa2PublicKeyFile(
      R"({"x25519_pub_b64":"AAAA","suite":"other","x25519_pub_b64":"AQID","extra":"x"})");
  ASSERT_TRUE(dup.has_value()) << dup.error().message;
  // AQID decodes to the bytes 1, 2, 3. The reader accepts this although no X25519 key has three
  // bytes, so key sizes must be checked where the keys are used.
  EXPECT_EQ(dup->XPub, (Bytes{1, 2, 3}));
  // A missing member is not an error but leaves its field empty.
  EXPECT_TRUE(dup->MLPub.empty());

  // Keys in capitals are different keys: the members count as missing.
  auto caps = readCnsa2PublicKeyFile(R"({"X25519_PUB_B64":"AQID","MLKEM1024_PUB_B64":"AQID"})");
  ASSERT_TRUE(caps.has_value());
  EXPECT_TRUE(caps->XPub.empty());
  EXPECT_TRUE(caps->MLPub.empty());

  // A public key file read as a secret one has no secret members.
  auto sec = readCnsa2SecretKeyFile(writeCnsa2PublicKeyFile(x, ml));
  // The secret reader looks for names with sec in place of pub, so it finds neither member and
  // still succeeds.
  ASSERT_TRUE(sec.has_value());
  EXPECT_TRUE(sec->XSec.empty());
  EXPECT_TRUE(sec->MLSec.empty());

  auto secOk = readCnsa2SecretKeyFile(writeCnsa2SecretKeyFile(x, filled(3168, 9)).view());
  ASSERT_TRUE(secOk.has_value());
  EXPECT_EQ(copyOf(secOk->XSec), x);
  EXPECT_EQ(copyOf(secOk->MLSec), filled(3168, 9));

  // Line breaks inside the base64 text are skipped.
  auto crlf = readCnsa2PublicKeyFile("{\"x25519_pub_b64\":\"AQ\\r\\nID\"}");
  // The doubled backslashes put the JSON escapes for CR and LF into the text. The JSON reader
  // turns them into real line breaks, which then stand in the middle of the base64.
  ASSERT_TRUE(crlf.has_value()) << crlf.error().message;
  EXPECT_EQ(crlf->XPub, (Bytes{1, 2, 3}));
}

TEST(KeyFiles, MalformedKeyFilesAreRefusedWithTheReadersMessage) {
  struct Case {
    const char* text;
    bool base64Error;
  };
  // Besides broken JSON, the rows cover a wrong top-level type, a number as key, and a suite that
  // is not a string: its content is ignored, its type is not. The last two rows are sound JSON
  // that fails only in the base64 step.
  const Case cases[] = {
      {"", false},
      {"not json", false},
      {"[\"x25519_pub_b64\"]", false},
      {"{\"x25519_pub_b64\": 5}", false},
      {"{\"suite\": true, \"x25519_pub_b64\": \"AQID\"}", false},
      {"{\"x25519_pub_b64\": \"AQID\"} trailing", false},
      {"{\"x25519_pub_b64\": \"AQI\"}", true},
      {"{\"mlkem1024_pub_b64\": \"A*==\"}", true},
  };
  for (const Case& c : cases) {
    auto keys = readCnsa2PublicKeyFile(c.text);
    ASSERT_FALSE(keys.has_value()) << c.text;
    EXPECT_FALSE(keys.error().message.empty());
    // rfind with position 0 matches only at the start of the message, so the byte offset that
    // follows the prefix is left open.
    if (c.base64Error) {
      EXPECT_EQ(keys.error().message.rfind("illegal base64 data at input byte ", 0), 0u)
          << keys.error().message;
    } else if (auto parsed = json::parse(c.text); !parsed) {
      // For text that is no JSON at all, the parser's own message must come through unchanged.
      // Rows that parse but have the wrong shape only need some message.
      EXPECT_EQ(keys.error().message, parsed.error().message) << c.text;
    }
  }
}

// Holds what a careless rewrite would change: four-space indent, the number 2.50 with its final
// zero, and escapes that stay escapes because their backslashes are doubled here.
constexpr std::string_view sampleContainer =
    "{\n"
    "    \"format\": \"QORM2\",\n"
    "    \"version\": 2,\n"
    "    \"aad\": \"QORM2|v2|a\\u003cb\\u0026\",\n"
    "    \"padded_bytes\": 4096,\n"
    "    \"nested\": {\"k\": [1, 2.50, \"\\u00e9\"], \"e\": {}}\n"
    "}";

TEST(Bundle, LayoutIsByteExactWithTheContainerReindented) {
  const Cnsa2Bundle bundle{cnsa2Format, cnsa2Suite, cnsa2KEM, cnsa2KDF, "EPH", "CT", sampleContainer};
  auto text = writeCnsa2Bundle(bundle);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // Only white space in the container changes. Its members move to four spaces because it sits one
  // level deep, the array spreads over several lines, and the empty object stays {}. Numbers and
  // escapes are copied as written, neither shortened nor decoded.
  EXPECT_EQ(*text,
            "{\n"
            "  \"format\": \"QORM2-CNSA2\",\n"
            "  \"suite\": \"NSA-CNSA-2.0-HYBRID\",\n"
            "  \"kem\": \"X25519+ML-KEM-1024\",\n"
            "  \"kdf\": \"HKDF-SHA384\",\n"
            "  \"eph_x25519_pub_b64\": \"EPH\",\n"
            "  \"mlkem1024_ct_b64\": \"CT\",\n"
            "  \"container\": {\n"
            "    \"format\": \"QORM2\",\n"
            "    \"version\": 2,\n"
            "    \"aad\": \"QORM2|v2|a\\u003cb\\u0026\",\n"
            "    \"padded_bytes\": 4096,\n"
            "    \"nested\": {\n"
            "      \"k\": [\n"
            "        1,\n"
            "        2.50,\n"
            "        \"\\u00e9\"\n"
            "      ],\n"
            "      \"e\": {}\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(Bundle, ReadingMatchesKeysWithoutCaseAndKeepsTheContainerText) {
  const Cnsa2Bundle bundle{cnsa2Format, cnsa2Suite, cnsa2KEM, cnsa2KDF, "EPH", "CT", sampleContainer};
  auto text = writeCnsa2Bundle(bundle);
  ASSERT_TRUE(text.has_value());
  json::Document doc;
  Cnsa2Bundle read;
  ASSERT_TRUE(parseCnsa2Bundle(*text, doc, read).has_value());
  EXPECT_EQ(read.Format, "QORM2-CNSA2");
  EXPECT_EQ(read.KDF, "HKDF-SHA384");
  EXPECT_EQ(read.EphX25519PubB64, "EPH");
  EXPECT_EQ(read.MLKEM1024CTB64, "CT");
  // The embedded value, whitespace included, exactly as it stands in the bundle.
  const std::size_t at = text->find("{\n    \"format\": \"QORM2\"");
  ASSERT_NE(at, std::string::npos);
  // The bundle ends with a line feed and a closing brace after the container, so leaving off two
  // characters makes the expected text stop at the container's own brace.
  EXPECT_EQ(read.Container, std::string_view(*text).substr(at, text->size() - 2 - at));

  const std::string caps =
      R"({"EPH_X25519_PUB_B64":"E","Mlkem1024_Ct_B64":"C","CONTAINER": {"a" : 1} ,"other":[1]})";
  Cnsa2Bundle upper;
  json::Document doc2;
  ASSERT_TRUE(parseCnsa2Bundle(caps, doc2, upper).has_value());
  EXPECT_EQ(upper.EphX25519PubB64, "E");
  EXPECT_EQ(upper.MLKEM1024CTB64, "C");
  // The blanks around the value are dropped, the one inside it is kept.
  EXPECT_EQ(upper.Container, "{\"a\" : 1}");
  EXPECT_TRUE(upper.Format.empty());

  // In turn: empty text, a number as kem, an array as ciphertext, text after the object, and a top
  // level that is no object.
  for (std::string_view bad : {"", "{\"kem\": 1}", "{\"mlkem1024_ct_b64\": []}", "{} x", "\"bundle\""}) {
    Cnsa2Bundle b;
    json::Document d;
    EXPECT_FALSE(parseCnsa2Bundle(bad, d, b).has_value()) << bad;
  }
}

TEST(Bundle, ContainerThatIsNotJsonIsRefused) {
  // The container stops after a colon. The writer has to read it to indent it, so the error
  // appears when writing and no broken bundle comes out.
  const Cnsa2Bundle bundle{cnsa2Format, cnsa2Suite, cnsa2KEM, cnsa2KDF, "E", "C", "{\"a\":"};
  EXPECT_FALSE(writeCnsa2Bundle(bundle).has_value());
}

}  // namespace
}  // namespace qorm2
