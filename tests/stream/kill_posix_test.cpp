// A real open-stream process killed part-way leaves the destination as it was:
// its plaintext exists only under the ".part_" name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "stream_fixture.h"
#include "support/processes_posix.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::TempDir;

// Starts the real program with its output and errors thrown away.
pid_t spawnQorm2(const std::vector<std::string>& args) {
  std::vector<std::string> command{QORM2_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return test::startProcess(command, {}, "/dev/null", "/dev/null");
}

// The stream reaches the process through a FIFO, so the test decides exactly
// how much of it the process has seen when it is killed.
TEST(StreamKill, KilledOpenLeavesOnlyAPartFile) {
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  std::string plain(8 * 65536 + 10, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  const std::string in = dir.write("plain.bin", plain);
  ASSERT_TRUE(sealStreamFile(in, dir.path("s.qorm2s"), testKey(), 65536));
  const std::string stream = dir.read("s.qorm2s");
  dir.write("dest.bin", "OLD CONTENTS");
  ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);

  pid_t pid =
      spawnQorm2({"open-stream", "-in", dir.path("pipe"), "-out", dir.path("dest.bin"), "-key", keyText});
  ASSERT_GT(pid, 0);
  int fd = ::open(dir.path("pipe").c_str(), O_WRONLY);  // waits for the child to open its end
  ASSERT_GE(fd, 0);
  // Everything up to the middle of the fifth frame: four chunks are authenticated and written.
  const std::size_t metaEnd =
      64 + ((static_cast<std::uint8_t>(stream[62]) << 8) | static_cast<std::uint8_t>(stream[63]));
  const std::size_t half = metaEnd + 4 * (5 + 65536 + 16) + 1000;
  std::size_t sent = 0;
  while (sent < half) {
    ssize_t n = ::write(fd, stream.data() + sent, half - sent);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  // Wait until the child has put plaintext into its temporary file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::uintmax_t partSize = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto parts = partFiles(dir);
    if (parts.size() == 1) {
      std::error_code ec;
      partSize = std::filesystem::file_size(parts[0], ec);
      if (!ec && partSize >= 4 * 65536) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fd);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(partSize, 4u * 65536);

  EXPECT_EQ(dir.read("dest.bin"), "OLD CONTENTS");
  auto parts = partFiles(dir);
  ASSERT_EQ(parts.size(), 1u);
  const std::string name = std::filesystem::path(parts[0]).filename().string();
  EXPECT_TRUE(name.starts_with("dest.bin.part_")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", std::string("dest.bin.part_").size()), std::string::npos);

  // The same process run to the end commits the file.
  std::filesystem::remove(parts[0]);
  pid =
      spawnQorm2({"open-stream", "-in", dir.path("s.qorm2s"), "-out", dir.path("dest.bin"), "-key", keyText});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(dir.read("dest.bin") == plain);
  EXPECT_TRUE(partFiles(dir).empty());
}

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGXCPU in the middle of either stream command: the
// temporary file is removed, the old destination stays, and the status is
// 128 + the signal number.
TEST(StreamInterrupt, SignalRemovesTheTemporaryFileAndKeepsTheDestination) {
  signal(SIGPIPE, SIG_IGN);
  std::string plain(8 * 65536 + 10, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13);
  for (const char* command : {"seal-stream", "open-stream"}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
      SCOPED_TRACE(std::string(command) + " signal " + std::to_string(sig));
      TempDir dir;
      const std::string in = dir.write("plain.bin", plain);
      ASSERT_TRUE(sealStreamFile(in, dir.path("s.qorm2s"), testKey(), 65536));
      const std::string input = std::string(command) == "seal-stream" ? plain : dir.read("s.qorm2s");
      dir.write("dest.bin", "OLD CONTENTS");
      ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
      std::vector<std::string> args{command, "-in", dir.path("pipe"), "-out", dir.path("dest.bin"), "-key", keyText};
      if (std::string(command) == "seal-stream") args.insert(args.end(), {"-chunk", "65536"});
      pid_t pid = spawnQorm2(args);
      ASSERT_GT(pid, 0);
      int fd = ::open(dir.path("pipe").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // Half the input, then wait for the temporary file to hold output.
      const std::size_t half = input.size() / 2;
      for (std::size_t sent = 0; sent < half;) {
        ssize_t n = ::write(fd, input.data() + sent, half - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool written = false;
      while (!written && std::chrono::steady_clock::now() < deadline) {
        for (const auto& part : partFiles(dir)) {
          std::error_code ec;
          written = written || std::filesystem::file_size(part, ec) >= 65536;
        }
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(written);
      ASSERT_EQ(::kill(pid, sig), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ::close(fd);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
      EXPECT_TRUE(partFiles(dir).empty());
      EXPECT_EQ(dir.read("dest.bin"), "OLD CONTENTS");
    }
  }
}

}  // namespace
}  // namespace qorm2
