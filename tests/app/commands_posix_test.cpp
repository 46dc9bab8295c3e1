// Exit statuses and standard streams of the real program, run as a process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/expected_banner.h"
#include "support/processes_posix.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::banner;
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

}  // namespace
}  // namespace qorm2
