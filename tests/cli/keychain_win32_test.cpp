// The key store through the commands, on Windows under wine: a stand-in PowerShell
// (tests/support/fake_powershell.cpp) is installed at the absolute path the key store
// starts, inside the private wine prefix that scripts/test-windows.sh sets up.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os/keystore.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "support/win32_acl.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::runCli;

using test::underWine;

fs::path powershellPath() {
  wchar_t system[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return fs::path(std::wstring(system, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

std::string readWhole(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void setEnv(const wchar_t* name, const std::wstring& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never replace a real PowerShell: the stand-in goes only into a wine prefix.
    if (!underWine()) GTEST_SKIP() << "the stand-in PowerShell is installed only under wine";
    std::error_code ec;
    fs::create_directories(powershellPath().parent_path(), ec);
    fs::copy_file(QORM2_FAKE_POWERSHELL, powershellPath(), fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Quotes, "$" and spaces in the path would break a path pasted into a script.
    wchar_t saved[32768] = {};
    DWORD n = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
    savedAppData_.assign(saved, n < 32768 ? n : 0);
    appData_ = fs::path(dir_.path()) / L"Roaming it's $HOME & (x)";
    // A profile folder that hands read access to Everyone down (a redirected or shared one).
    const std::string user = test::processUserSid();
    const std::wstring sddl =
        L"D:(A;OICI;FA;;;" + std::wstring(user.begin(), user.end()) + L")(A;OICI;FR;;;WD)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(appData_.c_str(), &sa));
    LocalFree(sd);
    setEnv(L"APPDATA", appData_.wstring());
    setEnv(L"QORM2_FAKE_POWERSHELL_FAIL", L"");
  }
  void TearDown() override {
    // The other tests of this program expect no PowerShell at all.
    std::error_code ec;
    fs::remove(powershellPath(), ec);
    setEnv(L"APPDATA", savedAppData_);
    setEnv(L"QORM2_FAKE_POWERSHELL_FAIL", L"");
  }
  std::string storePath() const { return (appData_ / "KestovarEncryption" / "master.dpapi").string(); }

  test::TempDir dir_;
  fs::path appData_;
  std::wstring savedAppData_;
};

TEST_F(Keychain, KeygenSealUnsealRoundTrip) {
  test::CliResult stored = runCli({"keygen", "-keychain", "-out", dir_.path("ignored.key")});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, "Stored 256-bit key in: Windows DPAPI (" + storePath() + ")\n");
  EXPECT_EQ(stored.err, "");
  EXPECT_FALSE(fs::exists(dir_.path("ignored.key")));

  // The store holds the protected text, not the key text itself.
  const std::string key(loadKeyFromOSKeychain().value().view());
  EXPECT_EQ(key.size(), 44u);
  std::string file = readWhole(storePath());
  EXPECT_EQ(file.find(key), std::string::npos);
  // Neither the store nor its folder is open to anyone but the user, whatever APPDATA hands down.
  EXPECT_TRUE(test::grantsOnlyOwner((appData_ / "KestovarEncryption").wstring()));
  EXPECT_TRUE(test::grantsOnlyOwner((appData_ / "KestovarEncryption" / "master.dpapi").wstring()));

  dir_.write("report.txt", "quarterly numbers\n");
  test::CliResult sealed = runCli({"seal", "-in", dir_.path("report.txt"), "-keychain"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  test::CliResult opened =
      runCli({"unseal", "-in", dir_.path("report.txt.qorm2"), "-out", dir_.path("back.txt"), "-keychain"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(dir_.read("back.txt"), "quarterly numbers\n");

  // A second keygen never replaces the stored key.
  const std::string protectedKey = readWhole(storePath());
  test::CliResult again = runCli({"keygen", "-keychain"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "refusing to replace the existing key " + storePath() + ": move it away first\n");
  EXPECT_EQ(readWhole(storePath()), protectedKey);

  // Moved away, another key takes its place: the container no longer opens.
  fs::rename(storePath(), storePath() + ".old");
  ASSERT_EQ(runCli({"keygen", "-keychain"}).status, 0);
  test::CliResult wrong =
      runCli({"unseal", "-in", dir_.path("report.txt.qorm2"), "-out", dir_.path("again.txt"), "-keychain"});
  EXPECT_EQ(wrong.status, 1);
}

TEST_F(Keychain, HomeDirectoryWhenAppDataIsEmpty) {
  setEnv(L"APPDATA", L"");
  const fs::path home = fs::path(dir_.path()) / L"home";
  wchar_t saved[32768] = {};
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", saved, 32768);
  setEnv(L"USERPROFILE", home.wstring());
  test::CliResult stored = runCli({"keygen", "-keychain"});
  setEnv(L"USERPROFILE", std::wstring(saved, n < 32768 ? n : 0));
  ASSERT_EQ(stored.status, 0) << stored.err;
  const fs::path want = home / "AppData" / "Roaming" / "KestovarEncryption" / "master.dpapi";
  EXPECT_EQ(stored.out, "Stored 256-bit key in: Windows DPAPI (" + want.string() + ")\n");
  EXPECT_TRUE(fs::exists(want));
}

TEST_F(Keychain, LoadFailureNamesThePathAndTheExitStatus) {
  // No key-store file yet: the load script fails.
  test::CliResult result = runCli({"seal", "-in", dir_.write("a.txt", "a"), "-keychain", "-key", "ignored"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "failed to unprotect Windows DPAPI key (" + storePath() + "): exit status 1\n");
}

TEST_F(Keychain, StoreFailureCarriesTheChildsOutput) {
  setEnv(L"QORM2_FAKE_POWERSHELL_FAIL", L"3");
  test::CliResult result = runCli({"keygen", "-keychain"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Standard output and standard error of the child, captured together, trimmed only
  // around: the child's line break inside stays as it wrote it.
  EXPECT_EQ(result.err, "Windows DPAPI protect failed: exit status 3 (told to fail\r\non standard error)\n");
}

TEST_F(Keychain, PowerShellThatCannotStart) {
  std::error_code ec;
  fs::remove(powershellPath(), ec);
  auto loaded = loadKeyFromOSKeychain();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(
      loaded.error().message.starts_with("failed to unprotect Windows DPAPI key (" + storePath() + "): "))
      << loaded.error().message;
  auto stored = storeKeyInOSKeychain(std::string(43, 'A') + "=");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message.starts_with("Windows DPAPI protect failed: ")) << stored.error().message;
}

}  // namespace
}  // namespace qorm2
