/*
 * Runs the seal, unseal and inspect commands in temporary folders and checks the exit status, the
 * output streams and the files left behind. Apart from the usage cases, a test first seals a small
 * file and then inspects or unseals the container, so the later steps depend on what seal wrote.
 * The container itself says which cipher and key derivation it needs, and unseal goes by that
 * rather than by its options. Status 2 stands for wrong usage and 1 for a command that failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

const std::string keyB64 = base64Encode(Bytes(32, 7));
constexpr std::string_view authFailed =
    "authentication failed: invalid key, passphrase, or tampered ciphertext\n";

TEST(SealCommand, SealsBesideTheInputAndUnsealsBack) {
  TempDir dir;
  const std::string in = dir.write("report.pdf", "%PDF-1.7 body");
  auto sealed = runCli({"seal", "-in", in, "-key", keyB64});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const std::string container = dir.read("report.pdf.qorm2");
  // No -out was given, so the container lands beside the input with .qorm2 added. Its size is
  // taken from the file, which ties the printed count to what was written.
  EXPECT_EQ(sealed.out,
            "Sealed " + in + " -> " + in + ".qorm2 (" + std::to_string(container.size()) + " bytes)\n");
  EXPECT_EQ(sealed.err, "");

  const std::string out = dir.path("plain.out");
  auto unsealed = runCli({"unseal", "-in", in + ".qorm2", "-out", out, "-key", keyB64});
  ASSERT_EQ(unsealed.status, 0) << unsealed.err;
  // orig_filename is the bare name without its folder, and 13 is the length of "%PDF-1.7 body",
  // not of the container.
  EXPECT_EQ(unsealed.out, "Unsealed " + in + ".qorm2 -> " + out + " (orig_filename=report.pdf, 13 bytes)\n");
  EXPECT_EQ(dir.read("plain.out"), "%PDF-1.7 body");

  auto inspected = runCli({"inspect", "-in", in + ".qorm2"});
  ASSERT_EQ(inspected.status, 0);
  EXPECT_TRUE(
      inspected.out.starts_with("Format: QORM2 v2\nCipher: XChaCha20-Poly1305-IETF\nKDF: HKDF-SHA256\n"
                                "Padded Bucket Bytes: 4096\nAAD: QORM2|v2|xchacha20poly1305|"))
      << inspected.out;
}

TEST(SealCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{{"seal"}, "-in is required\n"},
                                         {{"seal", "-key", keyB64}, "-in is required\n"},
                                         {{"unseal", "-in", "x"}, "-in and -out are required\n"},
                                         {{"unseal", "-out", "x"}, "-in and -out are required\n"},
                                         {{"inspect"}, "-in is required\n"}}) {
    auto r = runCli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(SealCommand, FipsAndBucketOptions) {
  TempDir dir;
  const std::string in = dir.write("a.bin", std::string(2000, 'z'));
  ASSERT_EQ(runCli({"seal", "-in", in, "-out", dir.path("a.q"), "-key", keyB64, "-fips", "-bucket", "0x400"})
                .status,
            0);
  auto inspected = runCli({"inspect", "-in", dir.path("a.q")});
  // 0x400 is a bucket of 1024 bytes and the reported 3072 is three of them: the field holds the
  // padded length, a whole multiple of the bucket, not the option's value.
  EXPECT_NE(inspected.out.find("Cipher: AES-256-GCM-FIPS\nKDF: HKDF-SHA384\nPadded Bucket Bytes: 3072\n"),
            std::string::npos)
      << inspected.out;
  // No -fips is passed here, because the cipher is read from the container.
  auto unsealed = runCli({"unseal", "-in", dir.path("a.q"), "-out", dir.path("a.out"), "-key", keyB64});
  ASSERT_EQ(unsealed.status, 0) << unsealed.err;
  EXPECT_EQ(dir.read("a.out"), std::string(2000, 'z'));
}

TEST(SealCommand, PassphraseWinsOverKeyAndDecidesOpening) {
  TempDir dir;
  const std::string in = dir.write("p.txt", "by passphrase");
  // The line break is cut from standard input, so the container is sealed with "correct horse" and
  // opens below with -pass and the same words. keyB64 is a good key but is not used, as the KDF
  // line shows.
  auto sealed = runCli({"seal", "-in", in, "-key", keyB64, "-pass-stdin"}, "correct horse\r\n");
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  auto inspected = runCli({"inspect", "-in", in + ".qorm2"});
  EXPECT_NE(inspected.out.find("KDF: ARGON2ID13+HKDF-SHA256\n"), std::string::npos);

  // The container asks for a passphrase: the key alone is not consulted, and a
  // non-terminal standard input cannot be prompted.
  auto keyOnly = runCli({"unseal", "-in", in + ".qorm2", "-out", dir.path("o"), "-key", keyB64});
  EXPECT_EQ(keyOnly.status, 1);
  EXPECT_EQ(keyOnly.err, "passphrase required\n");

  auto wrong = runCli({"unseal", "-in", in + ".qorm2", "-out", dir.path("o"), "-pass", "wrong"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, authFailed);

  auto right = runCli({"unseal", "-in", in + ".qorm2", "-out", dir.path("o"), "-pass", "correct horse"});
  ASSERT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(dir.read("o"), "by passphrase");
}

TEST(SealCommand, FipsPassphraseLabel) {
  TempDir dir;
  const std::string in = dir.write("f.txt", "fips");
  ASSERT_EQ(runCli({"seal", "-in", in, "-fips", "-pass", "pw"}).status, 0);
  auto inspected = runCli({"inspect", "-in", in + ".qorm2"});
  EXPECT_NE(inspected.out.find("Cipher: AES-256-GCM-FIPS\nKDF: ARGON2ID13+HKDF-SHA384\n"), std::string::npos);
  ASSERT_EQ(runCli({"unseal", "-in", in + ".qorm2", "-out", dir.path("o"), "-pass", "pw"}).status, 0);
  EXPECT_EQ(dir.read("o"), "fips");
}

TEST(UnsealCommand, KeyContainerIgnoresPassphraseOptions) {
  TempDir dir;
  const std::string in = dir.write("k.txt", "k");
  ASSERT_EQ(runCli({"seal", "-in", in, "-key", keyB64}).status, 0);
  // For a container sealed with a key, -pass counts for nothing, so the call fails as if no key
  // source had been given.
  auto r = runCli({"unseal", "-in", in + ".qorm2", "-out", dir.path("o"), "-pass", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing key: provide -key, -keyfile, --keychain, or -pass\n");
}

TEST(UnsealCommand, FailureLeavesTheOutputAsItWas) {
  TempDir dir;
  const std::string in = dir.write("k.txt", "k");
  ASSERT_EQ(runCli({"seal", "-in", in, "-key", keyB64}).status, 0);
  // The output exists beforehand, so the test can tell whether a failed unseal truncated or
  // replaced it. The key below is well formed but wrong: 32 bytes of 8 instead of 7.
  dir.write("existing", "keep me");
  auto r = runCli(
      {"unseal", "-in", in + ".qorm2", "-out", dir.path("existing"), "-key", base64Encode(Bytes(32, 8))});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, authFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("existing"), "keep me");
}

TEST(UnsealCommand, ContainerCostsOutsideTheLimitsAreRefused) {
  TempDir dir;
  const std::string in = dir.write("k.txt", "k");
  ASSERT_EQ(runCli({"seal", "-in", in, "-pass", "pw"}).status, 0);
  std::string text = dir.read("k.txt.qorm2");
  // Starts from the untouched text on each call, so changes do not add up. from must occur in the
  // text: otherwise find gives npos and replace throws std::out_of_range.
  auto swap = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return dir.write("mod.qorm2", t);
  };
  for (const std::string& path :
       {swap("\"kdf_memlimit\": 67108864", "\"kdf_memlimit\": 18446744073709551615"),
        swap("\"kdf_opslimit\": 2", "\"kdf_opslimit\": 4294967295")}) {
    auto r = runCli({"unseal", "-in", path, "-out", dir.path("o"), "-pass", "pw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("argon2id"), std::string::npos) << r.err;
  }
  // The "!" goes in as the first character of the salt. It is not in the base64 alphabet, so
  // decoding stops at byte 0, and the error is about the salt and not the passphrase.
  const std::string noSalt = swap("\"kdf_salt_b64\": \"", "\"kdf_salt_b64\": \"!");
  auto r = runCli({"unseal", "-in", noSalt, "-out", dir.path("o"), "-pass", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "illegal base64 data at input byte 0\n");
}

}  // namespace
}  // namespace qorm2
