/*
 * Checks how the opening bytes of a file are sorted into a SealedKind, and the message given when
 * a file is of the wrong kind for a command. The first test runs a table of heads through
 * sealedKindOf: stream magic, JSON objects told apart by their keys, bare master key text, and
 * near misses that must come out as Other. The second passes a path and a kind straight to
 * wrongKind and compares the full message, so rewording it breaks the test.
 */
#include "container/file_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace qorm2 {
namespace {

// Only the top-level keys count, in the letter case each kind's reader takes,
// as far as the head goes before its end or its first fault.
TEST(SealedKindOf, TellsKindsByMagicAndTopLevelKeys) {
  struct Case {
    const char* name;
    std::string head;
    // True when head is the entire file, false when it is just the beginning. JSON cut off in
    // mid-string is still recognised with false, since its telling key came earlier.
    bool whole;
    SealedKind kind;
  };
  // 44 characters with one "=" make 11 groups of 3 bytes less one, so 32 bytes. The 31-byte row
  // below ends in "==" and is refused for its length.
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The stream rows pass a length of 8 because the magic holds a zero byte, at which a plain
  // literal would be cut to "QORM2S".
  const Case cases[] = {
      {"stream magic", std::string("QORM2S\x00\x02", 8) + "rest", false, SealedKind::Stream},
      {"stream of another version", std::string("QORM2S\x00\x09", 8), true, SealedKind::Stream},
      {"container", R"({"format": "QORM2", "ciphertext_b64": "AAAA"})", true, SealedKind::Container},
      {"container cut in its ciphertext", R"({"version": 2, "CIPHERTEXT_B64": "AAA)", false,
       SealedKind::Container},
      {"container key escaped", R"({"ciphertext\u005fb64": ""})", true, SealedKind::Container},
      {"container beside bundle keys", R"({"container": {}, "ciphertext_b64": ""})", true,
       SealedKind::Container},
      {"bundle",
       R"({"format": "QORM2-CNSA2", "eph_x25519_pub_b64": "x", "container": {"ciphertext_b64": ""}})", true,
       SealedKind::Bundle},
      {"bundle keys in capitals", R"({"MLKEM1024_CT_B64": "x"})", true, SealedKind::Bundle},
      {"bundle cut in its container", R"({"Container": {"format": "QORM2", "ciphertext_b64": "AA)", false,
       SealedKind::Bundle},
      {"public key file", R"({"mlkem1024_pub_b64": "x", "suite": "s"})", true, SealedKind::PublicKeyFile},
      {"secret key file", R"({"suite": "s", "x25519_sec_b64": "x"})", true, SealedKind::SecretKeyFile},
      {"key names in capitals are no key file", R"({"X25519_SEC_B64": "x"})", true, SealedKind::Other},
      {"nested keys do not count", R"({"a": [{"ciphertext_b64": 1}], "b": {"container": 2}})", true,
       SealedKind::Other},
      {"a fault before the telling key", R"({"format": "QORM2",, "ciphertext_b64": ""})", true,
       SealedKind::Other},
      {"a raw control character before it", "{\"a\": \"x\ty\", \"container\": {}}", true, SealedKind::Other},
      {"master key file", "  " + key + "\r\n", true, SealedKind::MasterKeyFile},
      {"master key text in a longer file", key + "\n" + std::string(20000, 'A'), false, SealedKind::Other},
      {"base64 of 31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", true, SealedKind::Other},
      {"empty", "", true, SealedKind::Other},
      {"garbage", "hello", true, SealedKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sealedKindOf(c.head, c.whole), c.kind);
  }
}

TEST(SealedKindOf, TheRefusalNamesTheKindAndTheCommand) {
  EXPECT_EQ(wrongKind("big.qorm2s", SealedKind::Stream).message,
            "big.qorm2s is a stream file: open it with open-stream");
  // The line feed in the path must come out as the four characters \x0a, which keeps the message
  // on one line.
  EXPECT_EQ(wrongKind("a\nb.qorm2", SealedKind::Container).message,
            "a\\x0ab.qorm2 is a container: open it with unseal");
}

}  // namespace
}  // namespace qorm2
