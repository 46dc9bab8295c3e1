// What the stream reader and writer do with POSIX file system objects: permission
// bits, symbolic links, FIFOs and devices, and the C library's error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/os/fileio.h"
#include "stream/stream.h"
#include "stream_fixture.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::TempDir;

TEST_F(StreamDamage, MissingInputIsThePlatformError) {
  auto opened = openStreamFile(dir.path("nope.qorm2s"), dir.path("dest.txt"), key);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "open " + dir.path("nope.qorm2s") + ": no such file or directory");
}

// The destination is replaced only by a rename of a complete, authenticated
// file, and only if it is (or is a link to) a regular file or nothing.
TEST_F(StreamDamage, SuccessReplacesExistingDestination) {
  EXPECT_EQ(openDamaged(good), "opened");
  EXPECT_TRUE(dir.read("dest.txt") == plain);
  EXPECT_TRUE(partFiles(dir).empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.path("dest.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StreamDamage, SymlinkDestinationReplacesItsTarget) {
  TempDir elsewhere;
  elsewhere.write("target.txt", "OLD");
  std::filesystem::create_symlink(elsewhere.path("target.txt"), dir.path("link.txt"));
  auto opened = openStreamFile(dir.path("good.qorm2s"), dir.path("link.txt"), key);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.txt")));
  EXPECT_TRUE(elsewhere.read("target.txt") == plain);
  EXPECT_TRUE(partFiles(dir).empty());
  EXPECT_TRUE(partFiles(elsewhere).empty());

  // A dangling link gets its target created.
  std::filesystem::create_symlink("fresh.txt", dir.path("dangling.txt"));
  ASSERT_TRUE(openStreamFile(dir.path("good.qorm2s"), dir.path("dangling.txt"), key));
  EXPECT_TRUE(dir.read("fresh.txt") == plain);
}

TEST_F(StreamDamage, NonRegularDestinationIsRefusedBeforeAnythingIsCreated) {
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path("adir"));
  std::filesystem::create_symlink("/dev/null", dir.path("null-link"));
  for (const std::string& dest :
       {std::string("/dev/null"), dir.path("fifo"), dir.path("adir"), dir.path("null-link")}) {
    SCOPED_TRACE(dest);
    auto opened = openStreamFile(dir.path("good.qorm2s"), dest, key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "refusing to write " + dest + ": not a regular file");
    EXPECT_TRUE(partFiles(dir).empty());
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir.path("fifo")));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(StreamTempFile, ExclusiveCreateRefusesExistingNamesAndLinks) {
  TempDir dir;
  dir.write("victim", "keep");
  std::filesystem::create_symlink(dir.path("victim"), dir.path("x.part_1"));
  std::filesystem::create_symlink(dir.path("missing"), dir.path("x.part_2"));
  for (const char* name : {"x.part_1", "x.part_2", "victim"}) {
    auto file = createExclusive(dir.path(name), 0600);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "open " + dir.path(name) + ": file exists");
  }
  EXPECT_EQ(dir.read("victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

// A seal that fails part-way (here: the input is a directory, so the first read
// fails after the output was opened) must not truncate or half-write the
// destination, and leaves no temporary file.
TEST(StreamSealFailure, LeavesDestinationAndDirectoryAsTheyWere) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("input-dir"));
  dir.write("dest.qorm2s", "old stream");
  std::filesystem::create_symlink(dir.path("dest.qorm2s"), dir.path("link.qorm2s"));
  for (const char* out : {"dest.qorm2s", "link.qorm2s", "new.qorm2s"}) {
    auto sealed = sealStreamFile(dir.path("input-dir"), dir.path(out), testKey(), 65536);
    ASSERT_FALSE(sealed) << out;
    EXPECT_EQ(sealed.error().message, "read " + dir.path("input-dir") + ": is a directory");
  }
  EXPECT_EQ(dir.read("dest.qorm2s"), "old stream");
  EXPECT_FALSE(std::filesystem::exists(dir.path("new.qorm2s")));
  EXPECT_TRUE(partFiles(dir).empty());
}

TEST(StreamSealFailure, SuccessReplacesThroughLinksAndDevicesAreWrittenInPlace) {
  TempDir dir;
  const std::string in = dir.write("plain", pattern(70000));
  dir.write("dest.qorm2s", "old stream");
  std::filesystem::create_symlink(dir.path("dest.qorm2s"), dir.path("link.qorm2s"));
  ASSERT_TRUE(sealStreamFile(in, dir.path("link.qorm2s"), testKey(), 65536));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.qorm2s")));
  ASSERT_TRUE(openStreamFile(dir.path("dest.qorm2s"), dir.path("back"), testKey()));
  EXPECT_EQ(dir.read("back"), pattern(70000));
  EXPECT_TRUE(partFiles(dir).empty());

  auto toDevice = sealStreamFile(in, "/dev/null", testKey(), 65536);
  ASSERT_TRUE(toDevice);
  EXPECT_EQ(toDevice->Frames, 2);
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace qorm2
