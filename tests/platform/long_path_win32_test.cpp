// Paths past MAX_PATH (260 UTF-16 units) on Windows: every file operation takes
// them, absolute or relative, through their extended-length form.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/replace.h"
#include "platform/os/win32_path.h"
#include "platform/os/win32_text.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

// Tests the path conversion alone against literal strings, then real file operations that depend
// on it. The last test builds a directory tree deeper than MAX_PATH and takes one file through its
// whole life there: created, read, listed, replaced and removed. It also moves the process's
// current directory for one read, a state shared by all threads, so nothing else relying on that
// directory may run meanwhile.
TEST(LongPaths, FullPathsTakeTheirExtendedForm) {
  struct Case {
    const wchar_t *full, *want;
  };
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {L"\\\\host\\share\\a.txt", L"\\\\?\\UNC\\host\\share\\a.txt"},
      {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
      {L"\\\\?\\UNC\\host\\share", L"\\\\?\\UNC\\host\\share"},
      {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
      {L"relative\\x", L"relative\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::extendedPath(c.full), c.want);
}

TEST(LongPaths, PathsAreCleanedAsWindowsWouldAndDevicesLeftAlone) {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 2u);
  std::wstring here(cwd, n);
  if (here.back() == L'\\') here.pop_back();
  struct Case {
    const char* path;
    std::wstring want;
  };
  // con.txt names a device in spite of its folder and extension, and the extended prefix would
  // turn it into an ordinary file name, so it must come back without one.
  const Case cases[] = {
      {"C:/a/./b/../c.txt", L"\\\\?\\C:\\a\\c.txt"},
      {"C:\\a\\\\b. ", L"\\\\?\\C:\\a\\b"},  // trailing dots and spaces go, as Windows drops them
      {"file.txt", L"\\\\?\\" + here + L"\\file.txt"},
      {"sub\\..\\x", L"\\\\?\\" + here + L"\\x"},
      {"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},  // written by the user in the extended form: as given
      {"NUL", L"NUL"},
      {"C:\\dir\\con.txt", L"C:\\dir\\con.txt"},
      {"\\\\.\\COM1", L"\\\\.\\COM1"},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::fsPath(c.path), c.want) << c.path;
}

TEST(LongPaths, EveryFileOperationPastMaxPath) {
  test::TempDir dir;
  std::string deep = dir.path();
  std::vector<std::string> made;
  // Each level adds 61 units and the file name 105, so the path is 471 units longer than the
  // temporary folder's, while each component stays below the usual limit of 255.
  for (char level = '1'; level <= '6'; ++level) {
    deep += "\\" + std::string(60, level);
    made.push_back(deep);
  }
  const std::string file = deep + "\\" + std::string(100, 'f') + ".txt";
  ASSERT_GT(file.size(), 450u);

  ASSERT_TRUE(makeDirectories(deep, 0700).has_value());
  auto written = writeFileAtomic(file, asBytes("far away"), 0600);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  auto read = readFile(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(std::string(asText(*read)), "far away");
  auto status = statPath(file);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->Size, 8);
  EXPECT_TRUE(pathExists(file));
  EXPECT_TRUE(fileIdOfPath(file).has_value());
  auto listed = listDirectory(deep);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);

  // A stream's temporary beside a long name, replacing the file, then the same relative.
  ReplaceOptions options;
  options.Naming = TempNaming::PartSuffix;
  auto output = beginReplacement(file, options);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  ASSERT_TRUE(writeAll(output->file(), asBytes("replaced")).has_value());
  auto committed = output->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  wchar_t saved[MAX_PATH];
  const DWORD savedLength = GetCurrentDirectoryW(MAX_PATH, saved);
  // Windows holds the current directory itself to about MAX_PATH, so the short top folder is used
  // and the relative path carries the length: 470 units.
  ASSERT_TRUE(SetCurrentDirectoryW(win32::widen(dir.path()).c_str()));
  const std::string relative = file.substr(dir.path().size() + 1);
  ASSERT_GT(relative.size(), 260u);
  auto again = readFile(relative);
  // Restored before the result is checked, because a failed ASSERT returns from the test and would
  // leave the process in the temporary folder.
  SetCurrentDirectoryW(std::wstring(saved, savedLength).c_str());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(std::string(asText(*again)), "replaced");

  ASSERT_TRUE(removeFile(file).has_value());
  EXPECT_FALSE(pathExists(file));
  // RemoveDirectoryW takes only empty folders, so the deepest goes first.
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(win32::fsPath(*it).c_str());
}

}  // namespace
}  // namespace qorm2
