// The key store through the commands, with the system's own DPAPI (wine implements
// crypt32's CryptProtectData and CryptUnprotectData, so these run the real round trip
// under scripts/test-windows.sh). APPDATA points into a fresh folder for each test, so
// the user's own store is never touched.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/keystore.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "support/win32_acl.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::runCli;
using test::underWine;

std::string readWhole(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeWhole(const std::string& path, std::string_view content) {
  std::ofstream(fs::path(path), std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

std::wstring environmentValue(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  DWORD n = GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
  return std::wstring(value.data(), n < value.size() ? n : 0);
}

void setEnv(const wchar_t* name, const std::wstring& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

// The crypt32 calls of .NET's ProtectedData with scope CurrentUser and no entropy, as
// Windows PowerShell makes them: an empty description, an empty entropy blob and no UI.
DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{DWORD(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string takeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

std::string protectLikeDotNet(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB noEntropy{0, nullptr};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, L"", &noEntropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    ADD_FAILURE() << "CryptProtectData failed: " << GetLastError();
    return {};
  }
  return takeBlob(out);
}

std::optional<std::string> unprotectLikeDotNet(std::string_view sealed) {
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB noEntropy{0, nullptr};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, &noEntropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  return takeBlob(out);
}

// A DPAPI blob starts with its version (1) and the provider's identifier: Windows'
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, or wine's marker in the same 16 bytes.
bool startsLikeDpapiBlob(std::string_view bytes) {
  const std::string_view version("\x01\x00\x00\x00", 4);
  const std::string_view windows("\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 16);
  const std::string_view wine("Wine Crypt32 ok\0", 16);
  if (bytes.size() < 20 || bytes.substr(0, 4) != version) return false;
  return bytes.substr(4, 16) == (underWine() ? wine : windows);
}

constexpr std::string_view someKey = "3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhs=";

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    savedAppData_ = environmentValue(L"APPDATA");
    // Quotes, "$" and spaces in the path are read like any other.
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
  }
  void TearDown() override { setEnv(L"APPDATA", savedAppData_); }

  std::string storeDir() const { return (appData_ / "KestovarEncryption").string(); }
  std::string storePath() const { return (appData_ / "KestovarEncryption" / "master.dpapi").string(); }
  std::string loadFailure() const { return "failed to unprotect Windows DPAPI key (" + storePath() + "): "; }
  void plantStore(std::string_view content) const {
    fs::create_directories(storeDir());
    writeWhole(storePath(), content);
  }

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

  // The file is the DPAPI blob itself, nothing around it, and what ProtectedData.Unprotect
  // (no entropy, scope CurrentUser) makes of it is exactly the key's 44 characters: no line
  // feed, no byte-order mark.
  const std::string file = readWhole(storePath());
  EXPECT_TRUE(startsLikeDpapiBlob(file));
  const std::optional<std::string> plain = unprotectLikeDotNet(file);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 44u);
  EXPECT_EQ(file.find(*plain), std::string::npos);
  EXPECT_EQ(std::string(loadKeyFromOSKeychain().value().view()), *plain);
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
  // The same key as text opens it too: the store held the key, not something derived from it.
  writeWhole(dir_.path("plain.key"), *plain);
  test::CliResult byFile = runCli({"unseal", "-in", dir_.path("report.txt.qorm2"), "-out",
                                   dir_.path("back2.txt"), "-keyfile", dir_.path("plain.key")});
  EXPECT_EQ(byFile.status, 0) << byFile.err;

  // A second keygen never replaces the stored key.
  test::CliResult again = runCli({"keygen", "-keychain"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "refusing to replace the existing key " + storePath() + ": move it away first\n");
  EXPECT_EQ(readWhole(storePath()), file);

  // Moved away, another key takes its place: the container no longer opens.
  fs::rename(storePath(), storePath() + ".old");
  ASSERT_EQ(runCli({"keygen", "-keychain"}).status, 0);
  test::CliResult wrong =
      runCli({"unseal", "-in", dir_.path("report.txt.qorm2"), "-out", dir_.path("again.txt"), "-keychain"});
  EXPECT_EQ(wrong.status, 1);
}

// A store that PowerShell's ProtectedData.Protect wrote (the route of earlier versions, or
// a user's own script) opens, the white space around the text included.
TEST_F(Keychain, StoreWrittenByProtectedDataOpens) {
  dir_.write("note.txt", "minutes\n");
  ASSERT_EQ(runCli({"seal", "-in", dir_.path("note.txt"), "-key", std::string(someKey)}).status, 0);
  for (const std::string& plain : {std::string(someKey), std::string(someKey) + "\r\n"}) {
    SCOPED_TRACE(plain.size());
    fs::remove(storePath());
    plantStore(protectLikeDotNet(plain));
    EXPECT_EQ(std::string(loadKeyFromOSKeychain().value().view()), someKey);
    fs::remove(dir_.path("note.out"));
    test::CliResult opened =
        runCli({"unseal", "-in", dir_.path("note.txt.qorm2"), "-out", dir_.path("note.out"), "-keychain"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(dir_.read("note.out"), "minutes\n");
  }
}

TEST_F(Keychain, HomeDirectoryWhenAppDataIsEmpty) {
  setEnv(L"APPDATA", L"");
  const fs::path home = fs::path(dir_.path()) / L"home";
  const std::wstring savedProfile = environmentValue(L"USERPROFILE");
  setEnv(L"USERPROFILE", home.wstring());
  test::CliResult stored = runCli({"keygen", "-keychain"});
  test::CliResult sealed = runCli({"seal", "-in", dir_.write("a.txt", "a"), "-keychain"});
  setEnv(L"USERPROFILE", savedProfile);
  ASSERT_EQ(stored.status, 0) << stored.err;
  const fs::path want = home / "AppData" / "Roaming" / "KestovarEncryption" / "master.dpapi";
  EXPECT_EQ(stored.out, "Stored 256-bit key in: Windows DPAPI (" + want.string() + ")\n");
  EXPECT_TRUE(fs::exists(want));
  EXPECT_EQ(sealed.status, 0) << sealed.err;
}

TEST_F(Keychain, NoStoreYet) {
  test::CliResult result = runCli({"seal", "-in", dir_.write("a.txt", "a"), "-keychain", "-key", "ignored"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The reason is the file system's, for the same path.
  EXPECT_TRUE(result.err.starts_with(loadFailure() + "open " + storePath() + ": ")) << result.err;
  EXPECT_FALSE(fs::exists(storeDir()));  // loading creates nothing
}

TEST_F(Keychain, DamagedStoreIsRefused) {
  ASSERT_EQ(runCli({"keygen", "-keychain"}).status, 0);
  const std::string good = readWhole(storePath());
  ASSERT_GT(good.size(), 60u);
  std::string lastFlipped = good;
  lastFlipped.back() ^= 0x01;
  std::string middleFlipped = good;
  middleFlipped[good.size() - 40] ^= 0x80;
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // the exact reason when it is the program's own, else empty
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"cut in half", good.substr(0, good.size() / 2), ""},
      {"last byte changed", lastFlipped, ""},
      {"a byte of the ciphertext changed", middleFlipped, ""},
      // The blob's base64 (what PowerShell handed back) is not the blob.
      {"base64 of the blob", base64Encode(asBytes(good)), ""},
      {"too large", std::string(70000, 'x'), "too large for a key store"},
  };
  const std::string input = dir_.write("a.txt", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeWhole(storePath(), c.content);
    test::CliResult result = runCli({"seal", "-in", input, "-keychain"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(loadFailure())) << result.err;
    EXPECT_GT(result.err.size(), loadFailure().size() + 1) << "no reason given";
    if (*c.reason != '\0') {
      EXPECT_EQ(result.err, loadFailure() + storePath() + ": " + c.reason + "\n");
    }
    EXPECT_FALSE(fs::exists(input + ".qorm2"));
  }
}

// A store written for another user is refused. wine derives its DPAPI key from the user
// name crypt32 reads through GetUserName, which wine takes from WINEUSERNAME: a blob made
// while that names someone else is another user's blob. Windows keeps the user's keys in
// the profile, which a test cannot swap, so there the case is left to the machine.
TEST_F(Keychain, AnotherUsersStoreIsRefused) {
  if (!underWine()) GTEST_SKIP() << "needs a second user's DPAPI key, which only wine lets a test assume";
  const std::wstring self = environmentValue(L"WINEUSERNAME");
  ASSERT_FALSE(self.empty());
  setEnv(L"WINEUSERNAME", self + L"-other");
  const std::string theirs = protectLikeDotNet(someKey);
  const std::optional<std::string> asThem = unprotectLikeDotNet(theirs);
  setEnv(L"WINEUSERNAME", self);
  // The blob is sound: its own user opens it; this one does not.
  ASSERT_EQ(asThem, std::optional<std::string>(someKey));
  ASSERT_FALSE(unprotectLikeDotNet(theirs));

  plantStore(theirs);
  test::CliResult result = runCli({"seal", "-in", dir_.write("a.txt", "a"), "-keychain"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(loadFailure())) << result.err;
  EXPECT_FALSE(fs::exists(dir_.path("a.txt.qorm2")));
}

}  // namespace
}  // namespace qorm2
