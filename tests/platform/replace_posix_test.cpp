// The replacement object on its own: the commit policies, what a dropped
// replacement leaves behind, and a destination that may only be renamed into place.
#include "platform/os/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Replacement, NeverReplaceCommitsOnlyUnderAFreeName) {
  TempDir dir;
  ReplaceOptions options;
  options.Policy = CommitPolicy::NeverReplace;

  auto fresh = beginReplacement(dir.path("new.txt"), options);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  ASSERT_TRUE(writeAll(fresh->file(), asBytes("first")));
  ASSERT_TRUE(fresh->commit());
  EXPECT_EQ(dir.read("new.txt"), "first");

  // Taken before the start: refused at once.
  auto taken = beginReplacement(dir.path("new.txt"), options);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message, "open " + dir.path("new.txt") + ": file exists");

  // Taken while the output was being written (by a file or a dangling link): the
  // commit fails, the newcomer stays, and the temporary file is gone.
  for (bool asLink : {false, true}) {
    auto racing = beginReplacement(dir.path("race.txt"), options);
    ASSERT_TRUE(racing.has_value());
    ASSERT_TRUE(writeAll(racing->file(), asBytes("ours")));
    if (asLink) {
      fs::create_symlink(dir.path("elsewhere.txt"), dir.path("race.txt"));
    } else {
      dir.write("race.txt", "theirs");
    }
    auto committed = racing->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().message.starts_with("rename ")) << committed.error().message;
    EXPECT_TRUE(committed.error().message.ends_with(" " + dir.path("race.txt") + ": file exists"))
        << committed.error().message;
    EXPECT_FALSE(fs::exists(dir.path("elsewhere.txt")));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"new.txt", "race.txt"}));
    fs::remove(dir.path("race.txt"));
  }
}

TEST(Replacement, DroppedBeforeCommitLeavesNothingAndTheOldFile) {
  TempDir dir;
  dir.write("out.bin", "old");
  for (TempNaming naming : {TempNaming::Hidden, TempNaming::PartSuffix}) {
    ReplaceOptions options;
    options.Naming = naming;
    {
      auto output = beginReplacement(dir.path("out.bin"), options);
      ASSERT_TRUE(output.has_value());
      EXPECT_FALSE(output->inPlace());
      EXPECT_EQ(entries(dir.path()).size(), 2u);
      const std::string temp = naming == TempNaming::Hidden ? entries(dir.path())[0] : entries(dir.path())[1];
      EXPECT_TRUE(naming == TempNaming::Hidden ? temp.starts_with(".out.bin.") : temp.starts_with("out.bin.part_"))
          << temp;
      ASSERT_TRUE(writeAll(output->file(), asBytes("half")));
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(dir.read("out.bin"), "old");
  }
}

TEST(Replacement, TemporaryOnlyRefusesWhatCannotBeRenamedInto) {
  TempDir dir;
  ReplaceOptions options;
  options.Naming = TempNaming::PartSuffix;
  options.TemporaryOnly = true;
  ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
  for (const std::string& path : {dir.path("pipe"), std::string("/dev/null"), std::string("/dev/stdout")}) {
    auto output = beginReplacement(path, options);
    ASSERT_FALSE(output.has_value()) << path;
    EXPECT_EQ(output.error().message, "refusing to write " + path + ": not a regular file");
  }
  auto missingDir = beginReplacement(dir.path("no/such/out"), options);
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().message, "open " + dir.path("no/such/out") + ": no such file or directory");
}

TEST(Replacement, TemporaryNameIsShortenedNotTheDestinations) {
  TempDir dir;
  std::string longest;
  while (longest.size() + 2 <= 255) longest += "\xc3\xa9";  // "é", 254 bytes
  longest += "x";
  for (TempNaming naming : {TempNaming::Hidden, TempNaming::PartSuffix}) {
    ReplaceOptions options;
    options.Naming = naming;
    auto output = beginReplacement(dir.path(longest), options);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_EQ(entries(dir.path()).size(), 1u);
    const std::string temp = entries(dir.path())[0];
    EXPECT_LE(temp.size(), 255u);
    const std::size_t suffix = naming == TempNaming::Hidden ? temp.rfind('.') : temp.rfind(".part_");
    ASSERT_NE(suffix, std::string::npos) << temp;
    const std::string kept =
        temp.substr(naming == TempNaming::Hidden ? 1 : 0, suffix - (naming == TempNaming::Hidden ? 1 : 0));
    EXPECT_TRUE(longest.starts_with(kept)) << temp;
    EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character: " << temp;
    ASSERT_TRUE(writeAll(output->file(), asBytes("long")));
    ASSERT_TRUE(output->commit());
    EXPECT_EQ(dir.read(longest), "long");
    fs::remove(dir.path(longest));
  }
}

// The path is walked the way the kernel reads it: ".." after a link is the
// link target's parent, and a link's relative target starts from the link's
// own directory.
TEST(Replacement, PathIsWalkedAsTheKernelReadsIt) {
  TempDir dir;
  fs::create_directories(dir.path("a/b/c"));
  fs::create_directory_symlink("a/b/c", dir.path("deep"));
  fs::create_directory_symlink("deep", dir.path("loop"));  // replaced below by a real loop
  fs::remove(dir.path("loop"));
  fs::create_symlink("loop", dir.path("loop"));
  dir.write("file", "x");
  struct Case {
    std::string path;
    std::string landed;  // empty: refused with err
    std::string err;
  };
  const Case cases[] = {
      {dir.path("deep/../x"), "a/b/x", ""},
      {dir.path("a/b/c/../../y"), "a/y", ""},
      {dir.path("loop/x"), "", "open " + dir.path("loop/x") + ": too many levels of symbolic links"},
      {dir.path("out/"), "", "open " + dir.path("out/") + ": is a directory"},
      {dir.path("file/x"), "", "open " + dir.path("file/x") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto output = beginReplacement(c.path, {});
    if (c.landed.empty()) {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_TRUE(writeAll(output->file(), asBytes("here")));
    ASSERT_TRUE(output->commit());
    EXPECT_EQ(dir.read(c.landed), "here");
  }
}

TEST(Replacement, OwnLinkInASharedDirectoryIsFollowed) {
  // The rule only distrusts links placed by someone else; ours lead where they point.
  TempDir dir;
  fs::create_directory(dir.path("shared"));
  ASSERT_EQ(::chmod(dir.path("shared").c_str(), 01777), 0);
  fs::create_symlink(dir.path("target.txt"), dir.path("shared/link"));
  auto output = beginReplacement(dir.path("shared/link"), {});
  ASSERT_TRUE(output.has_value()) << output.error().message;
  ASSERT_TRUE(writeAll(output->file(), asBytes("through")));
  ASSERT_TRUE(output->commit());
  EXPECT_EQ(dir.read("target.txt"), "through");
  EXPECT_TRUE(fs::is_symlink(dir.path("shared/link")));
}

// A run's key file is never an output, by whichever name or link it is reached
// and whatever way it would be written, and nothing is created beside it.
TEST(Replacement, KeysAreNeverWritten) {
  TempDir dir;
  const std::string key = dir.write("k.key", "the key\n");
  fs::create_symlink(key, dir.path("link"));
  fs::create_hard_link(key, dir.path("hard"));
  ReplaceOptions options;
  options.Keys = existingFileIds(key);
  ASSERT_EQ(options.Keys.size(), 1u);
  for (const std::string name : {"k.key", "link", "hard"}) {
    for (bool temporaryOnly : {false, true}) {
      options.TemporaryOnly = temporaryOnly;
      auto output = beginReplacement(dir.path(name), options);
      ASSERT_FALSE(output.has_value()) << name;
      EXPECT_EQ(output.error().message, "refusing to write " + dir.path(name) + ": it is the run's key file");
    }
  }
  EXPECT_EQ(dir.read("k.key"), "the key\n");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"hard", "k.key", "link"}));
  // Any other file is written as before.
  options.TemporaryOnly = false;
  auto other = beginReplacement(dir.path("other"), options);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  ASSERT_TRUE(other->commit());
}

}  // namespace
}  // namespace qorm2
