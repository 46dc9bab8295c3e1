// The watcher's progress line, seen from outside: on a terminal the large files
// being sealed show it, the [WATCH] lines printed meanwhile stay whole, and it is
// blanked before the end; with standard error in a pipe nothing at all is written
// there and standard output is the same.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/env_scope.h"
#include "support/pty_posix.h"
#include "support/screen.h"
#include "watch_fixture.h"

namespace qorm2 {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t streamSize = 64 * mib;

// waitForWrite waits (up to 20 s) for the inotify descriptor fd to report a
// write to a file whose name starts with prefix.
void waitForWrite(int fd, const std::string& prefix) {
  alignas(inotify_event) char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0 && std::string(event->name).starts_with(prefix)) return;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ADD_FAILURE() << "no write to " << prefix << "...";
}

class WatchProgress : public Inbox {
 protected:
  struct Ended {
    int status = -1;
    std::string shown;  // what arrived at readFd
  };

  // runStopped runs "watch -once" with two worker threads, standard output on
  // outFd and standard error on errFd (both closed here), and returns what
  // arrived on readFd. As soon as the first bytes reach the output of b.big, the
  // watcher is stopped for 1.2 s: sealing it then lasts over a second however
  // fast the machine.
  Ended runStopped(int outFd, int errFd, int readFd) {
    ::mkdir(outbox().c_str(), 0700);
    const int written = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(written, outbox().c_str(), IN_MODIFY), 0);
    test::EnvScope workers("QORM2_WATCH_WORKERS", "2");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      ::close(readFd);
      ::execl(QORM2_BINARY, "qorm2", "watch", "-dir", inbox().c_str(), "-out", outbox().c_str(), "-key",
              keyText.c_str(), "-once", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(outFd);
    if (errFd != outFd) ::close(errFd);
    Ended ended;
    std::thread reader([&] { ended.shown = test::drain(readFd); });
    waitForWrite(written, "b.big.qorm2s");
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ::kill(pid, SIGCONT);
    ::close(written);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader.join();
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
  }
};

TEST_F(WatchProgress, ShownOnATerminalBesideWholeLinesAndNeverInAPipe) {
  put("a.txt", std::string(100000, 'a'));
  put("b.big", std::string(streamSize, 'b'));
  for (const char* name : {"c.txt", "d.txt"}) put(name, name);
  auto expectedLines = [&] {
    auto containerOf = [&](const char* name) {
      std::string line = containerLine(name, outbox());
      return line.substr(0, line.size() - 1);
    };
    return std::vector<std::string>{
        containerOf("a.txt"),
        fmt::format("[WATCH] Stream-sealed b.big -> b.big.qorm2s ({} chunks, {} bytes)", streamSize / mib,
                    streamSize),
        containerOf("c.txt"), containerOf("d.txt"), "WATCH_ONCE_SEALED=4"};
  };

  // Standard output and standard error on one terminal, as at a shell prompt. When
  // a line is printed while the progress line is on show depends on the timing;
  // tests/cli/progress_test.cpp pins that case down.
  const test::Pty pty = test::openPty();
  ASSERT_GE(pty.master, 0);
  const Ended onTerminal = runStopped(pty.slave, pty.slave, pty.master);
  EXPECT_EQ(onTerminal.status, 0);
  EXPECT_NE(onTerminal.shown.find(" MiB/s, "), std::string::npos) << onTerminal.shown;
  const test::Screen screen = test::screenOf(onTerminal.shown);
  const std::vector<std::string> lines = expectedLines();
  EXPECT_EQ(screen.lines, lines) << onTerminal.shown;
  EXPECT_TRUE(test::blank(screen.last)) << onTerminal.shown;
  std::filesystem::remove_all(outbox());

  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  const int outFile = ::open(root.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const Ended piped = runStopped(outFile, errPipe[1], errPipe[0]);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.shown, "");
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  EXPECT_EQ(root.read("stdout"), out);
}

}  // namespace
}  // namespace qorm2
