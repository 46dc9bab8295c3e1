// Files through the wide-character API on Windows: UTF-8 paths, replacing renames,
// directories with their parents, and the system's error texts naming the given path.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// u8path keeps the UTF-8 bytes of a name as they are (std::filesystem would take a
// narrow string in the ANSI code page).
fs::path u8(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string readBack(const std::string& utf8) {
  std::ifstream in(u8(utf8), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string utf8Path(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

TEST(FilesWindows, Utf8NamesCreateReplaceAndReadBack) {
  TempDir dir;
  // "résumé 日本.txt": outside every ANSI code page at once.
  const std::string path =
      utf8Path(fs::path(dir.path())) + "\\r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt";
  ASSERT_TRUE(writeFileAtomic(path, asBytes(std::string("one\r\n\0two", 10)), 0600).has_value());
  EXPECT_EQ(readBack(path), std::string("one\r\n\0two", 10));  // bytes, no text-mode translation
  ASSERT_TRUE(writeFileAtomic(path, asBytes("replaced"), 0600).has_value());
  auto bytes = readFile(path);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(std::string(asText(*bytes)), "replaced");
  // Nothing but the file itself is left in the folder: the temporary was renamed over it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FilesWindows, MakeDirectoriesCreatesParentsAndRefusesFiles) {
  TempDir dir;
  const std::string deep = utf8Path(fs::path(dir.path())) + "\\a\\b/c\\\xC3\xA9";
  ASSERT_TRUE(makeDirectories(deep, 0700).has_value());
  EXPECT_TRUE(fs::is_directory(u8(deep)));
  EXPECT_TRUE(makeDirectories(deep, 0700).has_value());  // already there
  const std::string file = dir.write("file", "x");
  auto status = makeDirectories(file + "\\sub", 0700);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "mkdir " + file + ": not a directory");
}

TEST(FilesWindows, ErrorsNameTheGivenPath) {
  TempDir dir;
  const std::string missing = dir.path("nope.txt");
  auto read = readFile(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message.starts_with("open " + missing + ": ")) << read.error().message;
  auto written = writeFileAtomic(dir.path("no\\such\\dir\\out.txt"), asBytes("x"), 0600);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message.starts_with("open " + dir.path("no\\such\\dir\\out.txt") + ": "))
      << written.error().message;
}

TEST(FilesWindows, JoinPathAndBaseNameUseBackslashes) {
  EXPECT_EQ(joinPath("C:/Users/u/", "AppData/Roaming"), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(joinPath("", "KestovarEncryption"), "KestovarEncryption");
  EXPECT_EQ(baseName("C:\\dir\\file.txt"), "file.txt");
  EXPECT_EQ(baseName("C:/dir/sub/"), "sub");
}

TEST(FilesWindows, KeyStorePathFromAppDataThenUserProfile) {
  struct Case {
    const wchar_t *appData, *userProfile;
    const char* want;
  };
  const Case cases[] = {
      {L"C:\\Users\\u\\AppData\\Roaming\\", L"C:\\Users\\u",
       "C:\\Users\\u\\AppData\\Roaming\\KestovarEncryption\\master.dpapi"},
      {nullptr, L"C:\\Users\\u", "C:\\Users\\u\\AppData\\Roaming\\KestovarEncryption\\master.dpapi"},
      {nullptr, nullptr,
       "AppData\\Roaming\\KestovarEncryption\\master.dpapi"},  // relative to the working directory
  };
  wchar_t savedAppData[32768] = {}, savedProfile[32768] = {};
  DWORD a = GetEnvironmentVariableW(L"APPDATA", savedAppData, 32768);
  DWORD p = GetEnvironmentVariableW(L"USERPROFILE", savedProfile, 32768);
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"APPDATA", c.appData);
    SetEnvironmentVariableW(L"USERPROFILE", c.userProfile);
    EXPECT_EQ(keyStorePath(), c.want);
  }
  SetEnvironmentVariableW(L"APPDATA", a > 0 && a < 32768 ? savedAppData : nullptr);
  SetEnvironmentVariableW(L"USERPROFILE", p > 0 && p < 32768 ? savedProfile : nullptr);
}

}  // namespace
}  // namespace qorm2
