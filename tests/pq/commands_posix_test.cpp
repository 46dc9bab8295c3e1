// pq-keygen, pq-seal and pq-unseal on POSIX: the permission bits of what they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands_fixture.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "pq/keyfiles.h"
#include "support/cli_run.h"
#include "support/processes_posix.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;

// Returns the nine permission bits; the mask drops the file type and the set-id bits that st_mode
// also carries. The struct starts zeroed, and a failed stat is recorded as a test failure without
// ending the caller.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Parsing each file and writing it again must give the same bytes, which pins the whole layout
// without spelling out random key material. The secret half must be readable by its owner alone.
TEST_F(PqCommands, KeygenWritesBothFilesWithTheirLayoutAndModes) {
  EXPECT_EQ(modeOf(pub), 0644u);
  EXPECT_EQ(modeOf(sec), 0600u);
  const std::string pubText = dir.read("alice.pub.json");
  const std::string secText = dir.read("alice.sec.json");
  auto pubKeys = readCnsa2PublicKeyFile(pubText);
  auto secKeys = readCnsa2SecretKeyFile(secText);
  // Both results are dereferenced below, so the test has to stop here if either file did not
  // parse.
  ASSERT_TRUE(pubKeys.has_value() && secKeys.has_value());
  EXPECT_EQ(pubText, writeCnsa2PublicKeyFile(pubKeys->XPub, pubKeys->MLPub));
  EXPECT_EQ(secText, writeCnsa2SecretKeyFile(secKeys->XSec, secKeys->MLSec).view());
  EXPECT_EQ(pubKeys->XPub.size(), 32u);
  EXPECT_EQ(pubKeys->MLPub.size(), 1568u);
  EXPECT_EQ(secKeys->XSec.size(), 32u);
  EXPECT_EQ(secKeys->MLSec.size(), 3168u);
  // rfind with position 0 can only match at the start, so this is a prefix test that does not
  // search the rest of the text.
  EXPECT_EQ(pubText.rfind("{\n  \"mlkem1024_pub_b64\": \"", 0), 0u);
  EXPECT_EQ(pubText.back(), '}');
}

// pq-keygens racing for one prefix: one run saves a pair, every other one is refused,
// and the two files on disk are halves of the same pair.
TEST(PqKeygenRace, OneRunSavesAWholePair) {
  test::TempDir dir;
  const std::string prefix = dir.path("team");
  constexpr int racers = 6;
  std::vector<pid_t> pids;
  // All the processes are started before the first wait, so that their runs can overlap. Each one
  // gets its own capture files, numbered by i, to keep the outputs apart.
  for (int i = 0; i < racers; ++i) {
    pids.push_back(test::startProcess({QORM2_BINARY, "pq-keygen", "-out", prefix}, {},
                                      dir.path("out" + std::to_string(i)),
                                      dir.path("err" + std::to_string(i))));
  }
  int saved = 0;
  for (int i = 0; i < racers; ++i) {
    test::ProcessResult r = test::waitForProcess(pids[i], dir.path("out" + std::to_string(i)),
                                                 dir.path("err" + std::to_string(i)));
    if (r.exitCode == 0) {
      ++saved;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      // The expected text stops after the prefix and its dot, because a losing run may name either
      // the public or the secret file, depending on how far the winner had got.
      EXPECT_TRUE(r.err.starts_with("refusing to replace the existing key " + prefix + ".")) << r.err;
    }
  }
  EXPECT_EQ(saved, 1);
  // Sealing with the public file and opening with the secret one shows that the halves belong
  // together: a pair mixed from two runs would derive different keys and fail to open.
  const std::string in = dir.write("note.txt", "for the team");
  ASSERT_EQ(runCli({"pq-seal", "-in", in, "-pub", prefix + ".pub.json"}).status, 0);
  auto opened = runCli(
      {"pq-unseal", "-in", in + ".cnsa2.qorm2", "-sec", prefix + ".sec.json", "-out", dir.path("back.txt")});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(dir.read("back.txt"), "for the team");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The capture files were named in this same directory, so the count also requires them to be
  // gone once the waits are over.
  EXPECT_EQ(entries, 5u);  // the pair, the note, its bundle and the opened copy: no temporary
}

// "-" is the standard output for other commands' -out; a pair needs a file
// prefix, so it is refused as a usage error, and no "-.pub.json" or
// "-.sec.json" appears where the program runs.
TEST(PqKeygenDash, RefusedWithNothingWritten) {
  // The shell receives the directory as $0 and the program as $1. It changes into the empty
  // directory first, so a stray "-.pub.json" would land where the last check looks. With exec the
  // program replaces the shell, and the exit status is its own. The captures take their names from
  // captureName, since a file in dir would spoil the emptiness check.
  test::TempDir dir;
  test::RunOptions options;
  const std::string out = test::captureName("pq-out"), err = test::captureName("pq-err");
  const test::ProcessResult r = test::waitForProcess(
      test::startProcess(
          {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" pq-keygen -out -", dir.path(), QORM2_BINARY}, options,
          out, err),
      out, err);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "-out - is not a file prefix: a key pair needs one for <prefix>.pub.json and <prefix>.sec.json\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PqCommands, SealThenUnsealGivesTheFileBack) {
  std::filesystem::create_directories(dir.path("docs"));
  // The explicit length of 11 keeps the NUL between the two words; with the 5000 letters the input
  // is 5011 bytes. A path that treated the content as a C string would cut it to "hello".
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
  // The six characters are the line break and indented brace that close the container, then the
  // line break and brace that close the document.
  EXPECT_EQ(bundle.substr(bundle.size() - 6), "\n  }\n}");
  json::Document doc;
  Cnsa2Bundle parsed;
  ASSERT_TRUE(parseCnsa2Bundle(bundle, doc, parsed).has_value());
  // Padded base64 takes four characters for every three bytes begun: 32 bytes give 11 * 4 = 44,
  // and the 1568-byte ciphertext gives 523 * 4 = 2092.
  EXPECT_EQ(parsed.EphX25519PubB64.size(), 44u);
  EXPECT_EQ(parsed.MLKEM1024CTB64.size(), 2092u);
  EXPECT_NE(parsed.Container.find("\n    \"format\": \"QORM2\""), std::string::npos);
  EXPECT_NE(parsed.Container.find("\"cipher\": \"XChaCha20-Poly1305-IETF\""), std::string::npos);

  const std::string out = dir.path("opened.bin");
  auto opened = runCli({"pq-unseal", "-in", bundlePath, "-sec", sec, "-out", out});
  ASSERT_EQ(opened.status, 0) << opened.err;
  // The bundle carries only the last part of the input path: docs/report.txt is reported as
  // report.txt. The name is shown, but the output still goes to -out.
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

}  // namespace
}  // namespace qorm2
