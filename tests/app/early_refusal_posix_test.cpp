// Refusals that need no input come before the first read: a command whose
// input is an idle pipe (a writer that has sent nothing yet, and may never)
// refuses a terminal, a missing folder or a directory as its destination, and
// options that cannot work, at once, instead of reading everything first or
// waiting for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/processes_posix.h"
#include "support/pty_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

struct Outcome {
  bool ended = false;  // false: still waiting when given up on
  int status = -1;
  std::string err;
};

// runOnIdlePipe starts the program with args, standard input the read end of
// a pipe that this process holds open and never writes, standard output
// `stdoutFd` and standard error a file, and waits at most `limit` for it.
Outcome runOnIdlePipe(const test::TempDir& dir, const std::vector<std::string>& args, int stdoutFd,
                      std::chrono::seconds limit) {
  int idle[2];
  EXPECT_EQ(::pipe(idle), 0);
  const std::string errPath = dir.path("err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) ::_exit(120);
    ::dup2(idle[0], 0);
    ::dup2(stdoutFd, 1);
    ::dup2(err, 2);
    ::close(idle[1]);
    std::vector<char*> argv{const_cast<char*>(QORM2_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  ::close(idle[0]);
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      outcome.ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!outcome.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(idle[1]);
  if (outcome.ended && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.err = dir.read("err");
  return outcome;
}

TEST(EarlyRefusal, NothingIsReadBeforeTheChecksThatNeedNoInput) {
  test::TempDir dir;
  const std::string plain = dir.write("plain.txt", "secret plaintext\n");
  ASSERT_EQ(test::runQorm2({"pq-keygen", "-out", dir.path("r")}).exitCode, 0);
  ::mkdir(dir.path("folder").c_str(), 0700);
  const std::string missing = dir.path("missing/x");
  const std::string folder = dir.path("folder");
  const std::string k = test::keyText;
  const std::string terminal =
      "refusing to write standard output: it is a terminal (redirect it to a file or a pipe)\n";
  const std::string noFolder = "open " + missing + ": no such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    bool onTerminal;  // standard output a terminal (else /dev/null)
    std::string err;
    int status;
  };
  const Case cases[] = {
      // Terminal destinations of plaintext or binary data.
      {{"unseal", "-in", "-", "-out", "-", "-key", k}, true, terminal, 1},
      {{"pq-unseal", "-in", "-", "-sec", dir.path("r.sec.json"), "-out", "-"}, true, terminal, 1},
      {{"open-stream", "-in", "-", "-out", "-", "-key", k}, true, terminal, 1},
      {{"unseal-stream", "-in", "-", "-out", "-", "-key", k}, true, terminal, 1},
      {{"seal-stream", "-in", "-", "-out", "-", "-key", k}, true, terminal, 1},
      // A folder that is not there, or a folder at the name.
      {{"unseal", "-in", "-", "-out", missing, "-key", k}, false, noFolder, 1},
      {{"pq-unseal", "-in", "-", "-sec", dir.path("r.sec.json"), "-out", missing}, false, noFolder, 1},
      {{"open-stream", "-in", "-", "-out", missing, "-key", k}, false, noFolder, 1},
      {{"seal", "-in", "-", "-out", missing, "-key", k}, false, noFolder, 1},
      {{"pq-seal", "-in", "-", "-pub", dir.path("r.pub.json"), "-out", missing}, false, noFolder, 1},
      {{"seal-stream", "-in", "-", "-out", missing, "-key", k}, false, noFolder, 1},
      {{"unseal", "-in", "-", "-out", folder, "-key", k},
       false,
       "refusing to write " + folder + ": not a regular file\n",
       1},
      // A passphrase is not asked for (here: read from the pipe) for a seal that cannot be written.
      {{"seal", "-in", plain, "-out", missing, "-pass-stdin"}, false, noFolder, 1},
      // Shares that cannot be made, before the secret's file is read.
      {{"split", "-keyfile", "/dev/stdin", "-n", "2", "-k", "3"},
       false,
       "invalid Shamir parameters (2 <= k <= n <= 255)\n",
       1},
  };
  const int devNull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    test::Pty pty;
    if (c.onTerminal) {
      pty = test::openPty();
      ASSERT_GE(pty.master, 0);
    }
    // Ten seconds is "at once" on a loaded machine; the refusal takes milliseconds.
    const Outcome r =
        runOnIdlePipe(dir, c.args, c.onTerminal ? pty.slave : devNull, std::chrono::seconds(10));
    if (c.onTerminal) {
      ::close(pty.slave);
      EXPECT_EQ(test::drain(pty.master), "");
    }
    EXPECT_TRUE(r.ended) << "still waiting for its input";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  ::close(devNull);
}

}  // namespace
}  // namespace qorm2
