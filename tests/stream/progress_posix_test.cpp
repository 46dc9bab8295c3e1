// The progress line of seal-stream, seen from outside: on a terminal a long run shows
// it and blanks it again; with standard error in a pipe nothing at all is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

// sealSlowly runs seal-stream on a FIFO that receives four 200 kB pieces half a second
// apart (a run of about two seconds), with standard error on errFd, and returns what
// arrived on readFd, the other end.
std::string sealSlowly(const test::TempDir& dir, int errFd, int readFd) {
  const std::string fifo = dir.path("slow");
  ::unlink(fifo.c_str());
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.path("slow.qorm2s");
  const std::string log = dir.path("stdout");
  pid_t pid = ::fork();
  if (pid == 0) {
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(logFd, 1);
    ::dup2(errFd, 2);
    ::close(readFd);
    ::execl(QORM2_BINARY, "qorm2", "seal-stream", "-in", fifo.c_str(), "-out", out.c_str(), "-key",
            test::keyText.c_str(), "-chunk", "65536", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errFd);
  int fifoFd = ::open(fifo.c_str(), O_WRONLY);
  const std::vector<char> piece(200000, 'x');
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(::write(fifoFd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ::close(fifoFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string shown;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(readFd, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
  ::close(readFd);
  EXPECT_EQ(dir.read("stdout").rfind("Stream-sealed ", 0), 0u);
  return shown;
}

TEST(StreamProgressTest, ShownOnATerminalAndBlankedBeforeTheEnd) {
  test::TempDir dir;
  const test::Pty pty = test::openPty();
  ASSERT_GE(pty.master, 0);
  const std::string shown = sealSlowly(dir, pty.slave, pty.master);
  // "\r<done> MiB, <rate> MiB/s" at least once, then the line blanked: "\r<spaces>\r".
  EXPECT_EQ(shown.rfind("\r", 0), 0u) << shown;
  EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
  const std::size_t lastDraw = shown.find_last_of('\r', shown.size() - 2);
  ASSERT_NE(lastDraw, std::string::npos);
  EXPECT_EQ(shown.back(), '\r');
  EXPECT_EQ(shown.find_first_not_of(' ', lastDraw + 1), shown.size() - 1) << shown;
}

TEST(StreamProgressTest, NeverInAPipe) {
  test::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(sealSlowly(dir, fds[1], fds[0]), "");
}

}  // namespace
}  // namespace qorm2
