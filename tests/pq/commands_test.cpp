/*
 * Runs the pq-keygen, pq-seal and pq-unseal commands and checks exit status, both output streams
 * and the files left behind. Most tests start from the fixture's fresh key pair, seal a small
 * file, and then alter the bundle or key file as text before handing it back to the program.
 * Failures are held to a strict form: status 2 for missing options, 1 for the rest, nothing on
 * standard output and no output file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands_fixture.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "pq/keyfiles.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

// Expected both for the wrong secret key and for a tampered ciphertext, so the message does not
// tell a user which of the two happened.
constexpr std::string_view authFailed =
    "authentication failed: invalid key, passphrase, or tampered ciphertext\n";

// Replaces the text of one string member in a JSON document written by this program.
std::string replaceMember(std::string doc, const std::string& key, const std::string& value) {
  // The search text includes the colon, one space and the opening quote, so it matches only the
  // writer's own layout and only string members. The value is cut at the next quote, which means
  // it must not contain an escaped one; base64 values and the plain labels used here do not. The
  // first match is the one replaced.
  const std::string head = "\"" + key + "\": \"";
  const std::size_t at = doc.find(head);
  EXPECT_NE(at, std::string::npos) << key;
  const std::size_t start = at + head.size();
  doc.replace(start, doc.find('"', start) - start, value);
  return doc;
}

// Without -out there is nowhere to keep the secret half, so the command prints the public
// document, says on standard error that the secret was discarded, and still succeeds.
TEST(PqKeygen, WithoutOutPrintsOnlyThePublicDocument) {
  auto a = runCli({"pq-keygen"});
  auto b = runCli({"pq-keygen"});
  ASSERT_EQ(a.status, 0);
  ASSERT_FALSE(a.out.empty());
  EXPECT_EQ(a.out.back(), '\n');
  // The line break belongs to the terminal output and not to the document, so it is removed before
  // comparing with what the file writer produces.
  const std::string doc = a.out.substr(0, a.out.size() - 1);
  auto keys = readCnsa2PublicKeyFile(doc);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(doc, writeCnsa2PublicKeyFile(keys->XPub, keys->MLPub));
  // Two runs must not print the same keys.
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(a.err, "secret key discarded: use -out <prefix> to save the key pair\n");
  // The searched text is the tail of secret member names such as x25519_sec_b64, so any such
  // member in the output would be caught.
  EXPECT_EQ(a.out.find("sec_b64"), std::string::npos);
}

// A new pair never replaces either half of an old one, and never lands half-written:
// whichever file exists is named, both stay as they were, the missing one stays missing.
TEST_F(PqCommands, KeygenNeverReplacesEitherHalfOfAPair) {
  // The contents are deliberately not valid key files: the refusal must depend on a file being
  // there, not on whether it parses.
  dir.write("bob.pub.json", "bob's public key");
  dir.write("carol.sec.json", "carol's secret key");
  const std::string alicePub = dir.read("alice.pub.json"), aliceSec = dir.read("alice.sec.json");
  struct Case {
    std::string prefix;
    std::string named;  // the file the refusal names
    std::string absent;
  };
  // Covers a lone public half, a lone secret half and a full pair. When both exist, as for alice,
  // the secret file is the one named, and there is no absent half to check.
  const std::vector<Case> cases = {
      {"bob", "bob.pub.json", "bob.sec.json"},
      {"carol", "carol.sec.json", "carol.pub.json"},
      {"alice", "alice.sec.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto r = runCli({"pq-keygen", "-out", dir.path(c.prefix)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "refusing to replace the existing key " + dir.path(c.named) + ": move it away first\n");
    if (!c.absent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.path(c.absent)));
    }
  }
  EXPECT_EQ(dir.read("bob.pub.json"), "bob's public key");
  EXPECT_EQ(dir.read("carol.sec.json"), "carol's secret key");
  EXPECT_EQ(dir.read("alice.pub.json"), alicePub);
  EXPECT_EQ(dir.read("alice.sec.json"), aliceSec);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Two files from the fixture's alice pair, plus one each for bob and carol.
  EXPECT_EQ(entries, 4u);  // no temporary file left behind
}

// Shows that unsealing relies on the key, ciphertext and container members, not on the descriptive
// labels, and that it finds members without regard to case.
TEST_F(PqCommands, BundleLabelsAndKeyCaseDoNotMatter) {
  const std::string in = dir.write("a.txt", "payload");
  ASSERT_EQ(runCli({"pq-seal", "-in", in, "-pub", pub}).status, 0);
  std::string bundle = dir.read("a.txt.cnsa2.qorm2");
  // Labels changed or removed, member names in capitals: read all the same.
  bundle = replaceMember(bundle, "suite", "SOMETHING-ELSE");
  // Each count is the length of the quoted name being replaced, for example 18 characters and two
  // quotes for the ephemeral key. Renaming "kem" makes it an unknown member, so this also shows
  // that unknown members are tolerated.
  bundle.replace(bundle.find("\"kem\""), 5, "\"dropped_kem\"");
  bundle.replace(bundle.find("\"eph_x25519_pub_b64\""), 20, "\"EPH_X25519_PUB_B64\"");
  bundle.replace(bundle.find("\"container\""), 11, "\"Container\"");
  const std::string changed = dir.write("changed.b", bundle);
  auto r = runCli({"pq-unseal", "-in", changed, "-sec", sec, "-out", dir.path("o")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("o"), "payload");
}

// Each case spoils one thing and leaves the others usable where it matters, so that the expected
// message can be traced to a single check. The valid bundle and the second key pair are made
// first, because later inputs are derived from them.
TEST_F(PqCommands, FailuresPrintTheirMessageAndWriteNothing) {
  const std::string in = dir.write("a.txt", "payload");
  ASSERT_EQ(runCli({"pq-seal", "-in", in, "-pub", pub}).status, 0);
  const std::string bundlePath = in + ".cnsa2.qorm2";
  const std::string bundle = dir.read("a.txt.cnsa2.qorm2");
  ASSERT_EQ(runCli({"pq-keygen", "-out", dir.path("bob")}).status, 0);

  const std::string capsPub =
      dir.write("caps.pub.json", R"({"X25519_PUB_B64":"AAAA","MLKEM1024_PUB_B64":"AAAA"})");
  const std::string badB64Pub =
      dir.write("bad.pub.json", replaceMember(dir.read("alice.pub.json"), "x25519_pub_b64", "@@@@"));
  const std::string notJsonSec = dir.write("bad.sec.json", "{\"x25519_sec_b64\": ");
  // One byte short of the 1568 that ML-KEM-1024 requires. It is encoded as proper base64, so the
  // size check has to reject it and not the decoder.
  const Bytes shortCt(1567, 7);
  const std::string shortCtBundle =
      dir.write("short.b", replaceMember(bundle, "mlkem1024_ct_b64", base64Encode(shortCt)));
  const std::string zeroEphBundle =
      dir.write("zero.b", replaceMember(bundle, "eph_x25519_pub_b64", base64Encode(Bytes(32, 0))));
  // A single base64 character cannot encode a byte, so padding straight after it is illegal; the
  // expected message points at index 1, the first "=".
  const std::string badEphBundle = dir.write("badeph.b", replaceMember(bundle, "eph_x25519_pub_b64", "A==="));
  const std::string typeBundle = dir.write("type.b", R"({"format": 2})");
  const std::string missing = dir.path("missing");
  const std::string out = dir.path("never-written");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact; empty means "any message" (checked to be one line)
  };
  // Option checks come before file access: the unseal case without -out names files that do not
  // exist and still ends with status 2. A secret key file passed as -pub parses as JSON but yields
  // no public key, so it fails on the key length.
  const std::vector<Case> cases = {
      {"seal without -pub", {"pq-seal", "-in", in}, 2, "-in and -pub are required\n"},
      {"seal without -in", {"pq-seal", "-pub", pub, "-out", out}, 2, "-in and -pub are required\n"},
      {"unseal without -out",
       {"pq-unseal", "-in", missing, "-sec", missing},
       2,
       "-in, -sec, and -out are required\n"},
      {"unseal without -sec",
       {"pq-unseal", "-in", bundlePath, "-out", out},
       2,
       "-in, -sec, and -out are required\n"},
      {"seal with a missing input", {"pq-seal", "-in", missing, "-pub", pub, "-out", out}, 1, ""},
      {"seal with a missing key file", {"pq-seal", "-in", in, "-pub", missing, "-out", out}, 1, ""},
      {"seal to a secret key file",
       {"pq-seal", "-in", in, "-pub", sec, "-out", out},
       1,
       "invalid X25519 public key length\n"},
      {"seal to a key file with capital keys",
       {"pq-seal", "-in", in, "-pub", capsPub, "-out", out},
       1,
       "invalid X25519 public key length\n"},
      {"seal to a key file with bad base64",
       {"pq-seal", "-in", in, "-pub", badB64Pub, "-out", out},
       1,
       "illegal base64 data at input byte 0\n"},
      {"unseal a missing bundle", {"pq-unseal", "-in", missing, "-sec", sec, "-out", out}, 1, ""},
      {"unseal a bundle that is not json", {"pq-unseal", "-in", in, "-sec", missing, "-out", out}, 1, ""},
      {"unseal a bundle with a wrong type",
       {"pq-unseal", "-in", typeBundle, "-sec", sec, "-out", out},
       1,
       ""},
      {"unseal with a secret key file that is not json",
       {"pq-unseal", "-in", bundlePath, "-sec", notJsonSec, "-out", out},
       1,
       ""},
      {"unseal with a public key file",
       {"pq-unseal", "-in", bundlePath, "-sec", pub, "-out", out},
       1,
       "invalid X25519 key length\n"},
      {"unseal with another key pair",
       {"pq-unseal", "-in", bundlePath, "-sec", dir.path("bob.sec.json"), "-out", out},
       1,
       std::string(authFailed)},
      {"unseal a 1567-byte ciphertext",
       {"pq-unseal", "-in", shortCtBundle, "-sec", sec, "-out", out},
       1,
       "wrong size for ciphertext\n"},
      {"unseal a bad base64 ephemeral key",
       {"pq-unseal", "-in", badEphBundle, "-sec", sec, "-out", out},
       1,
       "illegal base64 data at input byte 1\n"},
  };
  for (const Case& c : cases) {
    auto r = runCli(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.err.empty()) {
      // This has to come before the newline test: on an empty string find gives npos and size() -
      // 1 wraps round to the same value, so the comparison would pass.
      ASSERT_FALSE(r.err.empty()) << c.name;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // The cases that pass -out share this one path, so it is checked after each run, while the
    // failure can still be tied to its case.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("a.txt.cnsa2.qorm2.cnsa2.qorm2")));

  // Kept out of the table because only the end of the message is compared, not the text that may
  // precede it. An all-zero X25519 point has low order and would give a shared secret independent
  // of the private key.
  auto zero = runCli({"pq-unseal", "-in", zeroEphBundle, "-sec", sec, "-out", out});
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("bad X25519 remote ECDH input: low order point\n"), std::string::npos) << zero.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  // A tampered ciphertext of the right length decapsulates to another key.
  Bytes ct = *base64Decode(bundle.substr(bundle.find("\"mlkem1024_ct_b64\": \"") + 21, 2092));
  // The 21 characters skipped above are the quoted name, the colon, the space and the opening
  // quote. Flipping one bit keeps the length at 1568 bytes, so the size check passes and the error
  // shows up only when the container fails to authenticate.
  ct[100] ^= 0x40;
  const std::string tampered =
      dir.write("tampered.b", replaceMember(bundle, "mlkem1024_ct_b64", base64Encode(ct)));
  auto t = runCli({"pq-unseal", "-in", tampered, "-sec", sec, "-out", out});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, authFailed);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace qorm2
