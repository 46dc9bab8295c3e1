// Streaming seals and openings meeting a full disk, a file that changes while it
// is read, and a terminal that shows their progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/container_file.h"
#include "platform/text/base64.h"
#include "support/pty_posix.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::TempDir;

const Bytes testKey(32, 0x42);
const std::string keyB64 = base64Encode(testKey);

std::set<std::string> namesIn(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  return names;
}

// runLimited runs the program with files limited to `limit` bytes (a disk that
// fills up halfway) and returns its exit status and standard error.
std::pair<int, std::string> runLimited(const TempDir& dir, rlim_t limit, std::vector<std::string> args) {
  const std::string err = "/dev/shm/qorm2-test-err-" + std::to_string(::getpid());
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::signal(SIGXFSZ, SIG_IGN);
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>("qorm2")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::chdir(dir.path().c_str());
    ::execv(QORM2_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  ::unlink(err.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Both sizes: under and over the size from which reading, the cipher and
// writing run on threads of their own.
TEST(ContainerFilesPosix, AFullDiskHalfwayLeavesNoOutputNorTemporary) {
  for (const std::size_t size : {std::size_t{3000000}, std::size_t{9000000}}) {
    TempDir dir;
    dir.write("p", std::string(size, 'z'));
    ASSERT_EQ(runLimited(dir, RLIM_INFINITY, {"seal", "-in", "p", "-out", "p.q", "-key", keyB64}).first, 0);
    const auto before = namesIn(dir);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"seal", "-in", "p", "-out", "q", "-key", keyB64},
             {"unseal", "-in", "p.q", "-out", "o", "-key", keyB64},
         }) {
      auto [status, err] = runLimited(dir, size / 3, args);
      EXPECT_EQ(status, 1) << args[0] << " " << size;
      EXPECT_NE(err.find("file too large"), std::string::npos) << err;
      EXPECT_EQ(namesIn(dir), before) << args[0] << " " << size;
    }
  }
}

TEST(ContainerFilesPosix, AFileThatChangesWhileReadIsRefused) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{2000000}, std::size_t{9000000}}) {
    for (bool shrink : {true, false}) {
      const std::string in = dir.write("p", std::string(size, 'y'));
      auto input = openSealInput(in);
      ASSERT_TRUE(input);
      auto seal = prepareQorm2Seal(input->size(), input->head(), testKey, {"p", 4096, std::nullopt}, false);
      ASSERT_TRUE(seal);
      if (shrink) {
        ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(size / 2)), 0);
      } else {
        std::ofstream(in, std::ios::app) << "more";
      }
      const auto before = namesIn(dir);
      auto written = writeSealFile(*seal, *input, dir.path("q"));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message,
                "read " + in + (shrink ? ": unexpected EOF" : ": file grew while being read"));
      EXPECT_EQ(namesIn(dir), before);
    }
  }
}

// drainSlowly runs the program with standard error on errFd and its output a
// FIFO that is read 64 kB at a time, 20 times a second (runs of 2 s or so), and
// returns what arrived on readFd, the other end of errFd.
std::string drainSlowly(const TempDir& dir, std::vector<std::string> args, int errFd, int readFd) {
  const std::string fifo = dir.path("fifo");
  ::unlink(fifo.c_str());
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  args.push_back("-out");
  args.push_back(fifo);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(errFd, 2);
    ::close(readFd);
    std::vector<char*> argv{const_cast<char*>("qorm2")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(QORM2_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(errFd);
  int fifoFd = ::open(fifo.c_str(), O_RDONLY);
  std::vector<char> buf(65536);
  while (::read(fifoFd, buf.data(), buf.size()) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(fifoFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return test::drain(readFd);
}

// totalsShown is the "of <total>" of every progress line drawn in shown, and
// whether the counts before them ever went back or past the total.
std::vector<std::string> totalsShown(const std::string& shown, bool& wentBackOrPast) {
  std::vector<std::string> totals;
  double last = 0;
  wentBackOrPast = false;
  for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    const std::string line = shown.substr(at + 1, shown.find('\r', at + 1) - at - 1);
    const std::size_t of = line.find(" MiB of ");
    if (of == std::string::npos) continue;
    const std::size_t end = line.find(" MiB,", of + 8);
    totals.push_back(line.substr(of + 8, end - of - 8));
    const double done = std::stod(line.substr(0, of));
    if (done < last || done > std::stod(totals.back())) wentBackOrPast = true;
    last = done;
  }
  return totals;
}

std::string mebibytesOf(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The line counts the input's bytes, of the input's size: the file for a seal,
// the container for an opening.
TEST(ContainerFilesPosix, ProgressOnATerminalOnlyAndBlankedBeforeTheEnd) {
  TempDir dir;
  dir.write("p", std::string(2500000, 'w'));
  const std::vector<std::string> seal{"seal", "-in", dir.path("p"), "-key", keyB64};
  const std::vector<std::string> sealFile{"seal",          "-in",  dir.path("p"), "-out",
                                          dir.path("p.q"), "-key", keyB64};
  ASSERT_EQ(runLimited(dir, RLIM_INFINITY, sealFile).first, 0);
  ASSERT_EQ(runLimited(dir, RLIM_INFINITY, {"pq-keygen", "-out", dir.path("r")}).first, 0);
  ASSERT_EQ(
      runLimited(dir, RLIM_INFINITY,
                 {"pq-seal", "-in", dir.path("p"), "-pub", dir.path("r.pub.json"), "-out", dir.path("p.b")})
          .first,
      0);
  const std::vector<std::string> unseal{"unseal", "-in", dir.path("p.q"), "-key", keyB64};
  const std::vector<std::string> pqSeal{"pq-seal", "-in", dir.path("p"), "-pub", dir.path("r.pub.json")};
  const std::vector<std::string> pqUnseal{"pq-unseal", "-in", dir.path("p.b"), "-sec",
                                          dir.path("r.sec.json")};
  for (const auto& args : {seal, unseal, pqSeal, pqUnseal}) {
    const test::Pty pty = test::openPty();
    ASSERT_GE(pty.master, 0);
    const std::string shown = drainSlowly(dir, args, pty.slave, pty.master);
    EXPECT_EQ(shown.rfind("\r", 0), 0u) << args[0] << ": " << shown;
    EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
    const std::string input = mebibytesOf(std::filesystem::file_size(args[2]));
    bool wentBackOrPast = true;
    const std::vector<std::string> totals = totalsShown(shown, wentBackOrPast);
    EXPECT_FALSE(totals.empty()) << args[0] << ": " << shown;
    for (const std::string& total : totals) EXPECT_EQ(total, input) << args[0] << ": " << shown;
    EXPECT_FALSE(wentBackOrPast) << args[0] << ": " << shown;
    const std::size_t lastDraw = shown.find_last_of('\r', shown.size() - 2);
    ASSERT_NE(lastDraw, std::string::npos);
    EXPECT_EQ(shown.back(), '\r');
    EXPECT_EQ(shown.find_first_not_of(' ', lastDraw + 1), shown.size() - 1) << shown;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(drainSlowly(dir, args, fds[1], fds[0]), "") << args[0];
  }
}

}  // namespace
}  // namespace qorm2
