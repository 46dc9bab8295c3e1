// The command table, the banner, and exit statuses of the real program.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/processes_posix.h"
#endif

namespace qorm2 {
namespace {

using test::runCli;

const std::string banner =
    "qorm2 \xE2\x80\x94 Kestovar Encryption\xE2\x84\xA2 v2 Memory-Safe Client CLI (OQX-2.0 / NSA CNSA 2.0)\n"
    "\n"
    "Usage:\n"
    "  qorm2 keygen      [--keychain] [--out <file>]\n"
    "  qorm2 seal        -in <file> [-out <file.qorm2>] [-key <b64> | -keyfile <path> | --keychain | -pass "
    "<pw> | "
    "--pass-stdin] [-bucket 4096]\n"
    "  qorm2 unseal      -in <file.qorm2> -out <file>  [-key <b64> | -keyfile <path> | --keychain | -pass "
    "<pw> | "
    "--pass-stdin]\n"
    "  qorm2 seal-stream -in <file> -out <file.qorm2s> [-key <b64> | -keyfile <path> | --keychain] [-chunk "
    "1048576]\n"
    "  qorm2 open-stream -in <file.qorm2s> -out <file> [-key <b64> | -keyfile <path> | --keychain]\n"
    "  qorm2 watch       -dir <inbox> -out <sealed>     [-key <b64> | -keyfile <path> | --keychain] [--once] "
    "[--remove-source]\n"
    "  qorm2 inspect     -in <file.qorm2>\n"
    "  qorm2 split       -key <b64> [-n 5] [-k 3]\n"
    "  qorm2 recover     <share1> <share2> <share3>...\n"
    "  qorm2 pq-keygen   [-out <prefix>]          (Hybrid X25519 + ML-KEM-1024 NIST FIPS 203)\n"
    "  qorm2 pq-seal     -in <file> -pub <file.json> [-out <file.cnsa2.qorm2>]\n"
    "  qorm2 pq-unseal   -in <file.cnsa2.qorm2> -sec <file.json> -out <file>\n"
    "  qorm2 pq-coproc                            (JSON stdin/stdout coprocessor for "
    "KestovarEncryption.php)\n"
    "  qorm2 fips-status                          (Verify NIST CMVP BoringCrypto FIPS module status)\n"
    "  qorm2 selftest\n";

TEST(DispatchTest, BannerIsByteExact) {
  test::CliResult result = runCli({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner);
  EXPECT_EQ(result.err.size(), 1311u);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 18);
  EXPECT_TRUE(result.err.starts_with("qorm2 \xE2\x80\x94 Kestovar"));
  EXPECT_TRUE(result.err.ends_with("  qorm2 selftest\n"));
}

TEST(DispatchTest, WordsNotInTheTableGiveTheBanner) {
  for (const char* word :
       {"help", "-h", "--help", "SEAL", "Keygen", "seal-", "unseal-strea", "", " keygen"}) {
    SCOPED_TRACE(word);
    test::CliResult result = runCli({word, "-h"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, banner);
  }
}

TEST(DispatchTest, UnsealStreamUsesTheOpenStreamOptionSet) {
  test::CliResult viaAlias = runCli({"unseal-stream", "-h"});
  test::CliResult direct = runCli({"open-stream", "--help"});
  EXPECT_EQ(viaAlias.status, 0);
  EXPECT_EQ(viaAlias.out, "");
  EXPECT_TRUE(viaAlias.err.starts_with("Usage of open-stream:\n")) << viaAlias.err;
  EXPECT_EQ(viaAlias.err, direct.err);
}

#ifndef _WIN32
// Processes, terminals and FIFOs below are POSIX; the Windows build checks those through
// qorm2.exe under wine (scripts/test-windows.sh).
using test::ProcessResult;

// Runs the real program with stdin read from a file.
ProcessResult runProgram(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
  test::RunOptions options;
  options.stdinPath = stdinPath;
  return test::runQorm2(args, options);
}

TEST(ProgramTest, ExitStatuses) {
  ProcessResult none = runProgram({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, banner);

  ProcessResult unknown = runProgram({"SEAL"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err, banner);

  ProcessResult keygen = runProgram({"keygen"});
  EXPECT_EQ(keygen.exitCode, 0);
  EXPECT_EQ(keygen.out.size(), 45u);
  EXPECT_EQ(keygen.err, "");

  ProcessResult help = runProgram({"keygen", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("Usage of keygen:\n"));

  ProcessResult bad = runProgram({"keygen", "-x"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -x\nUsage of keygen:\n"));

  ProcessResult keychain = runProgram({"keygen", "-keychain"});
  EXPECT_EQ(keychain.exitCode, 1);
  EXPECT_EQ(keychain.out, "");
}

TEST(ProgramTest, PassphraseFromRealStandardInput) {
  test::TempDir dir;
  std::string plain = dir.write("note.txt", "attack at dawn\n");
  std::string passInput = dir.write("pass.txt", "correct horse\r\n\r\n");
  ProcessResult sealed = runProgram({"seal", "-in", plain, "-pass-stdin"}, passInput);
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;

  // The trailing CR/LF pairs were not part of the passphrase.
  std::string opened = dir.path("opened.txt");
  ProcessResult unsealed =
      runProgram({"unseal", "-in", plain + ".qorm2", "-out", opened, "-pass", "correct horse"});
  ASSERT_EQ(unsealed.exitCode, 0) << unsealed.err;
  EXPECT_EQ(dir.read("opened.txt"), "attack at dawn\n");

  // No passphrase source and standard input that is not a terminal.
  ProcessResult refused = runProgram({"unseal", "-in", plain + ".qorm2", "-out", opened}, passInput);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "passphrase required\n");
}
#endif

}  // namespace
}  // namespace qorm2
