#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "pq/keyfiles.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

constexpr std::string_view authFailed =
    "authentication failed: invalid key, passphrase, or tampered ciphertext\n";

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Replaces the text of one string member in a JSON document written by this program.
std::string replaceMember(std::string doc, const std::string& key, const std::string& value) {
  const std::string head = "\"" + key + "\": \"";
  const std::size_t at = doc.find(head);
  EXPECT_NE(at, std::string::npos) << key;
  const std::size_t start = at + head.size();
  doc.replace(start, doc.find('"', start) - start, value);
  return doc;
}

class PqCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = dir.path("alice");
    auto r = runCli({"pq-keygen", "-out", prefix});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Saved CNSA 2.0 Hybrid keys: " + prefix + ".pub.json & " + prefix + ".sec.json\n");
    ASSERT_EQ(r.err, "");
    pub = prefix + ".pub.json";
    sec = prefix + ".sec.json";
  }
  TempDir dir;
  std::string prefix, pub, sec;
};

TEST_F(PqCommands, KeygenWritesBothFilesWithTheirLayoutAndModes) {
  EXPECT_EQ(modeOf(pub), 0644u);
  EXPECT_EQ(modeOf(sec), 0600u);
  const std::string pubText = dir.read("alice.pub.json");
  const std::string secText = dir.read("alice.sec.json");
  auto pubKeys = readCnsa2PublicKeyFile(pubText);
  auto secKeys = readCnsa2SecretKeyFile(secText);
  ASSERT_TRUE(pubKeys.has_value() && secKeys.has_value());
  EXPECT_EQ(pubText, writeCnsa2PublicKeyFile(pubKeys->XPub, pubKeys->MLPub));
  EXPECT_EQ(secText, writeCnsa2SecretKeyFile(secKeys->XSec, secKeys->MLSec));
  EXPECT_EQ(pubKeys->XPub.size(), 32u);
  EXPECT_EQ(pubKeys->MLPub.size(), 1568u);
  EXPECT_EQ(secKeys->XSec.size(), 32u);
  EXPECT_EQ(secKeys->MLSec.size(), 3168u);
  EXPECT_EQ(pubText.rfind("{\n  \"mlkem1024_pub_b64\": \"", 0), 0u);
  EXPECT_EQ(pubText.back(), '}');
}

TEST(PqKeygen, WithoutOutPrintsOnlyThePublicDocument) {
  auto a = runCli({"pq-keygen"});
  auto b = runCli({"pq-keygen"});
  ASSERT_EQ(a.status, 0);
  ASSERT_FALSE(a.out.empty());
  EXPECT_EQ(a.out.back(), '\n');
  const std::string doc = a.out.substr(0, a.out.size() - 1);
  auto keys = readCnsa2PublicKeyFile(doc);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(doc, writeCnsa2PublicKeyFile(keys->XPub, keys->MLPub));
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(a.err, "secret key discarded: use -out <prefix> to save the key pair\n");
  EXPECT_EQ(a.out.find("sec_b64"), std::string::npos);
}

TEST_F(PqCommands, SealThenUnsealGivesTheFileBack) {
  std::filesystem::create_directories(dir.path("docs"));
  const std::string plain = std::string("hello\0world", 11) + std::string(5000, 'x');
  const std::string in = dir.write("docs/report.txt", plain);
  auto sealed = runCli({"pq-seal", "-in", in, "-pub", pub});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const std::string bundlePath = in + ".cnsa2.qorm2";
  EXPECT_EQ(sealed.out, "PQ-Sealed " + in + " -> " + bundlePath + " (X25519 + ML-KEM-1024)\n");
  EXPECT_EQ(sealed.err, "");
  EXPECT_EQ(modeOf(bundlePath), 0600u);

  // Seven members in order, two-space layout, the container re-indented, no final line break.
  const std::string bundle = dir.read("docs/report.txt.cnsa2.qorm2");
  const std::string expectedHead =
      "{\n  \"format\": \"QORM2-CNSA2\",\n  \"suite\": \"NSA-CNSA-2.0-HYBRID\",\n  \"kem\": "
      "\"X25519+ML-KEM-1024\",\n"
      "  \"kdf\": \"HKDF-SHA384\",\n  \"eph_x25519_pub_b64\": \"";
  EXPECT_EQ(bundle.rfind(expectedHead, 0), 0u);
  EXPECT_NE(bundle.find("\",\n  \"mlkem1024_ct_b64\": \""), std::string::npos);
  EXPECT_NE(bundle.find("\",\n  \"container\": {\n    \"format\": "), std::string::npos);
  EXPECT_EQ(bundle.substr(bundle.size() - 6), "\n  }\n}");
  json::Document doc;
  Cnsa2Bundle parsed;
  ASSERT_TRUE(parseCnsa2Bundle(bundle, doc, parsed).has_value());
  EXPECT_EQ(parsed.EphX25519PubB64.size(), 44u);
  EXPECT_EQ(parsed.MLKEM1024CTB64.size(), 2092u);
  EXPECT_NE(parsed.Container.find("\n    \"format\": \"QORM2\""), std::string::npos);
  EXPECT_NE(parsed.Container.find("\"cipher\": \"XChaCha20-Poly1305-IETF\""), std::string::npos);

  const std::string out = dir.path("opened.bin");
  auto opened = runCli({"pq-unseal", "-in", bundlePath, "-sec", sec, "-out", out});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "PQ-Unsealed " + bundlePath + " -> " + out + " (orig_filename=report.txt)\n");
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(dir.read("opened.bin"), plain);
  EXPECT_EQ(modeOf(out), 0600u);

  // An explicit -out is used as given; an empty file round-trips too.
  const std::string empty = dir.write("empty", "");
  auto sealedEmpty = runCli({"pq-seal", "-in", empty, "-pub", pub, "-out", dir.path("e.b")});
  ASSERT_EQ(sealedEmpty.status, 0) << sealedEmpty.err;
  EXPECT_EQ(sealedEmpty.out, "PQ-Sealed " + empty + " -> " + dir.path("e.b") + " (X25519 + ML-KEM-1024)\n");
  auto openedEmpty = runCli({"pq-unseal", "-in", dir.path("e.b"), "-sec", sec, "-out", dir.path("e.out")});
  ASSERT_EQ(openedEmpty.status, 0) << openedEmpty.err;
  EXPECT_EQ(dir.read("e.out"), "");
}

TEST_F(PqCommands, BundleLabelsAndKeyCaseDoNotMatter) {
  const std::string in = dir.write("a.txt", "payload");
  ASSERT_EQ(runCli({"pq-seal", "-in", in, "-pub", pub}).status, 0);
  std::string bundle = dir.read("a.txt.cnsa2.qorm2");
  // Labels changed or removed, member names in capitals: read all the same.
  bundle = replaceMember(bundle, "suite", "SOMETHING-ELSE");
  bundle.replace(bundle.find("\"kem\""), 5, "\"dropped_kem\"");
  bundle.replace(bundle.find("\"eph_x25519_pub_b64\""), 20, "\"EPH_X25519_PUB_B64\"");
  bundle.replace(bundle.find("\"container\""), 11, "\"Container\"");
  const std::string changed = dir.write("changed.b", bundle);
  auto r = runCli({"pq-unseal", "-in", changed, "-sec", sec, "-out", dir.path("o")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("o"), "payload");
}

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
  const Bytes shortCt(1567, 7);
  const std::string shortCtBundle =
      dir.write("short.b", replaceMember(bundle, "mlkem1024_ct_b64", base64Encode(shortCt)));
  const std::string zeroEphBundle =
      dir.write("zero.b", replaceMember(bundle, "eph_x25519_pub_b64", base64Encode(Bytes(32, 0))));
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
      ASSERT_FALSE(r.err.empty()) << c.name;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("a.txt.cnsa2.qorm2.cnsa2.qorm2")));

  auto zero = runCli({"pq-unseal", "-in", zeroEphBundle, "-sec", sec, "-out", out});
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("bad X25519 remote ECDH input: low order point\n"), std::string::npos) << zero.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  // A tampered ciphertext of the right length decapsulates to another key.
  Bytes ct = *base64Decode(bundle.substr(bundle.find("\"mlkem1024_ct_b64\": \"") + 21, 2092));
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
