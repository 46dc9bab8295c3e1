// keygen: printing, saving and storing a new master key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/master_key.h"
#include "platform/os/keystore.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;

const std::string keygenList =
    "Usage of keygen:\n"
    "  -keychain\n    \tStore generated key in OS Keychain / DPAPI\n"
    "  -out string\n    \tOptional path to save base64 key (0600)\n";

TEST(KeygenTest, PrintsOneLineOfFortyFourCharacters) {
  test::CliResult first = runCli({"keygen"});
  test::CliResult second = runCli({"keygen"});
  for (const test::CliResult& result : {first, second}) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.out.size(), 45u);
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.out[43], '=');
    Result<Bytes> key = base64Decode(std::string_view(result.out).substr(0, 44));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
  }
  EXPECT_NE(first.out, second.out);
}

TEST(KeygenTest, PathIsPrintedAsWrittenAndLastOutWins) {
  test::TempDir dir;
  std::string a = dir.path("a.key");
  std::string b = dir.path("sub/../b.key");
  std::filesystem::create_directory(dir.path("sub"));
  test::CliResult result = runCli({"keygen", "--out", a, "--out", b});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Saved 256-bit key to: " + b + "\n");
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(dir.read("b.key").size(), 45u);
}

TEST(KeygenTest, UnwritableOutFailsWithNothingOnStdout) {
  test::TempDir dir;
  std::string path = dir.path("missing-dir/master.key");
  test::CliResult result = runCli({"keygen", "-out", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);  // one line
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing-dir")));
}

TEST(KeygenTest, NeverReplacesAnExistingKeyFile) {
  // Everything sealed under the old key would be lost with it: the file stays as it
  // was and nothing else appears beside it.
  test::TempDir dir;
  const std::string path = dir.write("master.key", "the old key\n");
  test::CliResult result = runCli({"keygen", "-out", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "refusing to replace the existing key " + path + ": move it away first\n");
  EXPECT_EQ(dir.read("master.key"), "the old key\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(KeygenTest, KeychainIsUsedAloneAndFailsWithoutAKeyStore) {
  // No key store is reachable here (on Linux the tests' session bus address leads
  // nowhere; on Windows APPDATA names a file, so the store's folder cannot be made and
  // the user's own store is never touched): -keychain fails with the store's error and
  // -out is not looked at, so no key file appears.
  test::TempDir dir;
  test::EnvScope appData("APPDATA", dir.write("not-a-folder", "").c_str());
  Result<std::string> store = storeKeyInOSKeychain("AAAA");
  ASSERT_FALSE(store);
  std::string path = dir.path("x.key");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"keygen", "-keychain"},
                                             {"keygen", "-keychain", "-out", path},
                                             {"keygen", "-out", path, "--keychain"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    test::CliResult result = runCli(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, store.error().message + "\n");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(KeygenTest, ArgumentsAfterTheOptionsAreRefused) {
  // "-keychain false": the bool takes no value, so "false" is left over; the
  // key store is never asked and no key is made.
  test::TempDir dir;
  test::EnvScope appData("APPDATA", dir.write("not-a-folder", "").c_str());
  std::string path = dir.path("k.key");
  const std::string hint = " (save the key with -out <file>)\n";
  test::CliResult result = runCli({"keygen", "-keychain", "false", "-out", path});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "unexpected argument \"false\"" + hint + keygenList);
  EXPECT_FALSE(std::filesystem::exists(path));
  result = runCli({"keygen", "k.key", "-x"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "unexpected argument \"k.key\"" + hint + keygenList);
}

TEST(KeygenTest, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"keygen", "-h"}, 0, keygenList},
      {{"keygen", "--help"}, 0, keygenList},
      {{"keygen", "-x"}, 2, "flag provided but not defined: -x\n" + keygenList},
      {{"keygen", "--keychain=maybe"},
       2,
       "invalid boolean value \"maybe\" for -keychain: parse error\n" + keygenList},
      {{"keygen", "-out"}, 2, "flag needs an argument: -out\n" + keygenList},
      {{"keygen", "---out"}, 2, "bad flag syntax: ---out\n" + keygenList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    test::CliResult result = runCli(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace qorm2
