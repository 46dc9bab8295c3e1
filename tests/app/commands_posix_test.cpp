// Exit statuses and standard streams of the real program, run as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// A name left after the options ("-in *.txt" as a shell expands it) is refused
// before anything runs: a usage error naming it, then the option list, status 2,
// nothing on standard output and nothing written; never dropped silently, nor
// reported as some other missing value. recover alone takes arguments.
TEST(ProgramTest, ArgumentsAfterTheOptionsAreRefused) {
  test::TempDir dir;
  const std::string a = dir.write("a.txt", "a\n");
  const std::string b = dir.write("b.txt", "b\n");
  const std::string key = dir.path("k.key");  // never made: the refusal comes first
  const std::string inHint = "one -in per run";
  const std::string watchHint = "one -in per run; use watch for folders";
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the argument named
    std::string hint;
    std::string set;  // the option list written
  };
  const Case cases[] = {
      {{"seal", "-keyfile", key, "-in", a, b}, b, watchHint, "seal"},
      {{"seal", "-in", a, b, "-keyfile", key}, b, watchHint, "seal"},
      {{"seal", "-in", a, "--", b}, b, watchHint, "seal"},
      {{"seal", "-in", a, "-"}, "-", watchHint, "seal"},
      {{"seal-stream", "-in", a, b, "-key", key}, b, watchHint, "seal-stream"},
      {{"unseal", "-in", a, "-out", dir.path("o"), b}, b, inHint, "unseal"},
      {{"open-stream", "-in", a, b}, b, inHint, "open-stream"},
      {{"unseal-stream", "-in", a, b}, b, inHint, "open-stream"},
      {{"inspect", "-in", a, b}, b, inHint, "inspect"},
      {{"pq-seal", "-in", a, b, "-pub", key}, b, inHint, "pq-seal"},
      {{"pq-unseal", "-in", a, "-sec", key, "-out", dir.path("o"), b}, b, inHint, "pq-unseal"},
      {{"keygen", "-out", dir.path("k1"), "extra"}, "extra", "save the key with -out <file>", "keygen"},
      {{"pq-keygen", dir.path("r")}, dir.path("r"), "save the pair with -out <prefix>", "pq-keygen"},
      {{"split", "-n", "3", "secret"}, "secret", "give the secret with -key or -keyfile", "split"},
      {{"watch", dir.path("in"), dir.path("out")},
       dir.path("in"),
       "give the folders with -dir and -out",
       "watch"},
  };
  std::vector<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) before.push_back(e.path().string());
  std::sort(before.begin(), before.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " ... " + c.first);
    ProcessResult r = runProgram(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("unexpected argument \"" + c.first + "\" (" + c.hint + ")\nUsage of " +
                                  c.set + ":\n"))
        << r.err;
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) after.push_back(e.path().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }

  ProcessResult recover = runProgram({"recover", "-h"});
  EXPECT_EQ(recover.exitCode, 2);
  EXPECT_EQ(recover.err, "provide at least 2 QRMSH1 share strings\n");
}

}  // namespace
}  // namespace qorm2
