// What the stream reader and writer do with POSIX file system objects: permission
// bits, symbolic links, FIFOs and devices, and the C library's error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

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

// (Devices, FIFOs and pipes get the plaintext from a hold once it is
// authenticated: the program's own tests show it through real pipes.)
TEST_F(StreamDamage, DirectoryDestinationIsRefusedBeforeAnythingIsCreated) {
  std::filesystem::create_directory(dir.path("adir"));
  std::filesystem::create_directory_symlink(dir.path("adir"), dir.path("dir-link"));
  for (const std::string& dest : {dir.path("adir"), dir.path("dir-link")}) {
    SCOPED_TRACE(dest);
    auto opened = openStreamFile(dir.path("good.qorm2s"), dest, key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "refusing to write " + dest + ": not a regular file");
    EXPECT_TRUE(partFiles(dir).empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("adir")));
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

// A disk that fills up halfway, as RLIMIT_FSIZE makes it look: the write fails
// while the reader and the cipher are ahead, and both commands stop with the
// write's error, keep the destination and leave no temporary file.
TEST(StreamFullDisk, WriteFailureHalfwayLeavesNothing) {
  TempDir dir;
  const std::string plain = pattern(24 * 65536 + 3);
  const std::string in = dir.write("plain.bin", plain);
  ASSERT_TRUE(sealStreamFile(in, dir.path("s.qorm2s"), testKey(), 65536));
  dir.write("dest.qorm2s", "OLD");
  dir.write("dest.bin", "OLD");

  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);  // EFBIG instead of the signal
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 5 * 65536 + 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto sealed = sealStreamFile(in, dir.path("dest.qorm2s"), testKey(), 65536);
  auto opened = openStreamFile(dir.path("s.qorm2s"), dir.path("dest.bin"), testKey());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(sealed);
  ASSERT_FALSE(opened);
  for (const auto& [message, dest] : {std::pair{sealed.error().message, std::string("dest.qorm2s")},
                                      std::pair{opened.error().message, std::string("dest.bin")}}) {
    SCOPED_TRACE(dest);
    EXPECT_TRUE(message.starts_with("write " + dir.path(dest) + ".part_")) << message;
    EXPECT_TRUE(message.ends_with(": file too large")) << message;
    EXPECT_EQ(dir.read(dest), "OLD");
  }
  EXPECT_TRUE(partFiles(dir).empty());
}

// An input whose read fails after several chunks (a pseudo-terminal whose other
// end closes): the seal stops with the read's error and leaves nothing behind.
TEST(StreamSealFailure, ReadErrorHalfwayLeavesNothing) {
  TempDir dir;
  dir.write("dest.qorm2s", "OLD");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  std::thread feeder([slave] {
    const std::string data = pattern(12 * 65536);
    for (std::size_t sent = 0; sent < data.size();) {
      ssize_t n = ::write(slave, data.data() + sent, data.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(slave);  // from here on the other end reads what is left, then EIO
  });
  File input(master, "pty");
  auto sealed = sealStreamFrom(input, "pty", dir.path("dest.qorm2s"), testKey(), 65536);
  (void)closeFile(input);  // a feeder still writing (after a wrong early return) fails and ends
  feeder.join();
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "read pty: input/output error");
  EXPECT_EQ(dir.read("dest.qorm2s"), "OLD");
  EXPECT_TRUE(partFiles(dir).empty());
}


// A chunk is sealed as final or not before the read after it says which it is.
// When the input changes size meanwhile, or a pipe ends on a chunk boundary,
// the frames still end at what was read, the last one flagged, and open.
TEST(StreamWorkers, InputThatChangesSizeWhileReadStillEndsRight) {
  TempDir dir;
  const Bytes key = testKey();
  const std::size_t chunk = 65536;
  const std::string plain = pattern(3 * chunk + 1000);
  using Layout = std::vector<std::pair<int, std::uint32_t>>;
  const std::uint32_t full = chunk + 16;
  // The first frame's progress comes before the third chunk is read.
  auto sealChanging = [&](std::size_t size, auto change) {
    const std::string in = dir.write("in.bin", plain.substr(0, size));
    bool changed = false;
    auto sealed = sealStreamFile(in, dir.path("s.qorm2s"), key, chunk, [&](std::uint64_t, std::uint64_t) {
      if (!changed) change(in);
      changed = true;
    });
    EXPECT_TRUE(sealed) << sealed.error().message;
  };
  auto opensTo = [&](std::size_t size) {
    auto opened = openStreamFile(dir.path("s.qorm2s"), dir.path("out.bin"), key);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(dir.read("out.bin") == plain.substr(0, size));
  };

  {
    SCOPED_TRACE("grew past the second chunk, which looked final");
    sealChanging(2 * chunk, [&](const std::string& in) {
      int fd = ::open(in.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, plain.data() + 2 * chunk, 1000), 1000);
      ::close(fd);
    });
    EXPECT_EQ(frameLayout(dir.read("s.qorm2s")), (Layout{{0, full}, {0, full}, {1, 1000 + 16}}));
    opensTo(2 * chunk + 1000);
  }
  {
    SCOPED_TRACE("shrank to two chunks while the second one was sealed");
    sealChanging(3 * chunk, [&](const std::string& in) { ASSERT_EQ(::truncate(in.c_str(), 2 * chunk), 0); });
    EXPECT_EQ(frameLayout(dir.read("s.qorm2s")), (Layout{{0, full}, {1, full}}));
    opensTo(2 * chunk);
  }
  {
    SCOPED_TRACE("a pipe of exactly three chunks");
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      for (std::size_t sent = 0; fd >= 0 && sent < 3 * chunk;) {
        ssize_t n = ::write(fd, plain.data() + sent, 3 * chunk - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    auto sealed = sealStreamFile(fifo, dir.path("s.qorm2s"), key, chunk);
    writer.join();
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(frameLayout(dir.read("s.qorm2s")), (Layout{{0, full}, {0, full}, {1, full}}));
    opensTo(3 * chunk);
  }
}

}  // namespace
}  // namespace qorm2
