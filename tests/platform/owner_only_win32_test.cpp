// Owner-only outputs on Windows: every file and folder the program creates, its
// temporaries included, is closed to other users from the moment it exists, even
// in a folder that hands read access to Everyone down to what it holds (what
// C:\Users\Public or a team share does). Under wine, which maps the DACL to the
// file's Unix mode, the same checks see that mode (scripts/test-windows.sh runs
// wine with umask 022, so a file made with no DACL of its own is readable by others).
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/replace.h"
#include "support/temp_dir.h"
#include "support/win32_acl.h"

namespace qorm2 {
namespace {

using test::grantsOnlyOwner;

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// createWithSddl makes a folder or file with the given descriptor (the test's own
// fixture, independent of the code under test).
void createWithSddl(const std::string& path, const std::wstring& sddl, bool directory) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (directory) {
    ASSERT_TRUE(CreateDirectoryW(wide(path).c_str(), &sa)) << GetLastError();
  } else {
    HANDLE h =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD wrote = 0;
    WriteFile(h, "old", 3, &wrote, nullptr);
    CloseHandle(h);
  }
  LocalFree(sd);
}

class OwnerOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = wide(test::processUserSid());
    shared_ = dir_.path("shared");
    // Inherited by everything created inside without a descriptor of its own.
    createWithSddl(shared_, L"D:(A;OICI;FA;;;" + user_ + L")(A;OICI;FR;;;WD)(A;OICI;FR;;;BU)", true);
  }
  std::string in(const std::string& name) const { return shared_ + "\\" + name; }

  // The one entry of the shared folder that is none of the given names.
  std::string temporaryBeside(const std::vector<std::string>& known) const {
    auto entries = listDirectory(shared_);
    std::string found;
    for (const DirEntry& e : entries.value()) {
      bool isKnown = false;
      for (const std::string& k : known) isKnown = isKnown || e.Name == k;
      if (!isKnown) found = in(e.Name);
    }
    return found;
  }

  test::TempDir dir_;
  std::wstring user_;
  std::string shared_;
};

TEST_F(OwnerOnly, EveryOutputAndItsTemporary) {
  // Key files, containers, streams, opened plaintexts and secret key files all
  // come through the replacement object with 0600; the public key file with 0644.
  struct Case {
    const char* name;
    unsigned mode;
    TempNaming naming;
    bool existing;  // replaces a file that others could read
  };
  const Case cases[] = {
      {"master.key", 0600, TempNaming::Hidden, false},
      {"report.pdf.qorm2", 0600, TempNaming::Hidden, true},
      {"big.bin.qorm2s", 0600, TempNaming::PartSuffix, false},
      {"opened.bin", 0600, TempNaming::PartSuffix, true},
      {"kp.pub.json", 0644, TempNaming::Hidden, false},
      {"old.pub.json", 0644, TempNaming::Hidden, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool publicRead = c.mode == 0644;
    if (c.existing) {
      createWithSddl(in(c.name), L"D:P(A;;FA;;;" + user_ + L")(A;;FA;;;WD)", false);
      ASSERT_FALSE(grantsOnlyOwner(wide(in(c.name))));  // the fixture is what it should be
    }
    ReplaceOptions options;
    options.Mode = c.mode;
    options.Naming = c.naming;
    auto output = beginReplacement(in(c.name), options);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    const std::string temp = temporaryBeside({c.name, "master.key", "report.pdf.qorm2", "big.bin.qorm2s",
                                              "opened.bin", "kp.pub.json", "old.pub.json"});
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(grantsOnlyOwner(wide(temp), publicRead)) << "the temporary " << temp;
    ASSERT_TRUE(writeAll(output->file(), asBytes("sealed")).has_value());
    ASSERT_TRUE(output->commit().has_value());
    EXPECT_TRUE(grantsOnlyOwner(wide(in(c.name)), publicRead));
    EXPECT_EQ(std::string(asText(readFile(in(c.name)).value())), "sealed");
  }
}

TEST_F(OwnerOnly, CreatedFoldersAndTheirParents) {
  ASSERT_TRUE(makeDirectories(in("a\\b\\c"), 0700).has_value());
  for (const char* made : {"a", "a\\b", "a\\b\\c"}) EXPECT_TRUE(grantsOnlyOwner(wide(in(made)))) << made;
  // The folder that was there is left as the user made it.
  EXPECT_FALSE(grantsOnlyOwner(wide(shared_)));
  if (!test::underWine()) {
    // A file put there by any other means takes the folder's entries (wine hands nothing down).
    HANDLE h = CreateFileW(wide(in("a\\b\\c\\plain.txt")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(grantsOnlyOwner(wide(in("a\\b\\c\\plain.txt"))));
  }
}

TEST_F(OwnerOnly, AFileWrittenInPlaceKeepsWhatTheUserGaveIt) {
  // Standard output redirected to a file others may read: the output is written
  // through it, and its access stays the user's choice.
  const std::string log = in("log.txt");
  createWithSddl(log, L"D:P(A;;FA;;;" + user_ + L")(A;;FR;;;WD)", false);
  HANDLE h = CreateFileW(wide(log).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, h);
  auto written = writeFileAtomic(log, asBytes("new"), 0600);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(h);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(std::string(asText(readFile(log).value())), "new");
  EXPECT_TRUE(grantsOnlyOwner(wide(log), /*publicRead=*/true));
}

}  // namespace
}  // namespace qorm2
