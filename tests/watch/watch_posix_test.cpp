// The watcher on POSIX: permission bits of what a scan writes, a FIFO in the inbox,
// continuous mode run as a real process, files still held open by a writer, the
// worker threads' order of lines, an output folder others could write to, a
// closed output pipe, a file renamed over a source being removed, the lines
// that say why a file is not sealed, folders renamed away while the watcher
// runs, and the wait before a file that failed is tried again.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "support/env_scope.h"
#include "support/processes_posix.h"
#include "watch/watch.h"
#include "watch_fixture.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;

TEST_F(Inbox, SealsInByteOrderAndSkipsWhatItMust) {
  put("a.txt", "lower");
  put("B.txt", "upper");
  put("d.QORM2", "suffix tests are case-sensitive");
  for (const char* skipped : {".hidden", "a.qorm2", "b.qorm2s", "c.part_17", "x.part_y.txt"})
    put(skipped, "skip");
  put("sub/inner.txt", "never entered");
  ASSERT_EQ(::mkfifo((inbox() + "/pipe").c_str(), 0600), 0);  // would stall a reader: not a plain file

  auto r = once();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, containerLine("B.txt", outbox()) + containerLine("a.txt", outbox()) +
                       containerLine("d.QORM2", outbox()) + "WATCH_ONCE_SEALED=3\n");
  EXPECT_EQ(names(outbox()), (std::vector<std::string>{"B.txt.qorm2", "a.txt.qorm2", "d.QORM2.qorm2"}));
  std::string filename;
  EXPECT_EQ(openContainer(outbox() + "/B.txt.qorm2", &filename), "upper");
  EXPECT_EQ(filename, "B.txt");
  EXPECT_EQ(openContainer(outbox() + "/d.QORM2.qorm2"), "suffix tests are case-sensitive");
  struct stat st;
  ASSERT_EQ(::stat(outbox().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((outbox() + "/a.txt.qorm2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Outputs exist now, so nothing is left to seal, and the sources stay.
  auto again = once();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "WATCH_ONCE_SEALED=0\n");
  EXPECT_TRUE(fs::exists(inbox() + "/a.txt"));

  // Deleting an output makes the next scan seal its source again.
  fs::remove(outbox() + "/a.txt.qorm2");
  const std::string resealed = once().out;
  EXPECT_EQ(resealed, containerLine("a.txt", outbox()) + "WATCH_ONCE_SEALED=1\n");
}

// Continuous mode, run as a real process: banner, a scan, the pause, the next scan.
TEST_F(Inbox, ContinuousModeKeepsScanning) {
  put("first.txt", "1");
  fs::create_directories(outbox());
  const std::string log = root.path("watch.log"), errors = root.path("watch.err");
  const pid_t pid = test::startProcess(
      {QORM2_BINARY, "watch", "-dir", inbox(), "-out", outbox(), "-key", keyText}, {}, log, errors);
  ASSERT_GT(pid, 0);

  auto waitFor = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (root.read("watch.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(waitFor("first.txt.qorm2"));
  put("second.txt", "2");
  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor("second.txt.qorm2"));
  const auto waited = std::chrono::steady_clock::now() - dropped;
  ::kill(pid, SIGKILL);
  const test::ProcessResult ended = test::waitForProcess(pid, log, errors);

  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(ended.out, "Kestovar Encryption Folder Watcher active: " + inbox() + " -> " + outbox() + "\n" +
                           containerLine("first.txt", outbox()) + containerLine("second.txt", outbox()));
}

// Opens the output of `name` (container or stream file) and returns its plaintext.
std::string openOutput(const test::TempDir& root, const std::string& outDir, const std::string& name) {
  if (fs::exists(outDir + "/" + name + ".qorm2")) return openContainer(outDir + "/" + name + ".qorm2");
  auto opened = openStreamFile(outDir + "/" + name + ".qorm2s", root.path("opened.tmp"), keyBytes());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  std::string text = root.read("opened.tmp");
  fs::remove(root.path("opened.tmp"));
  return text;
}

bool writeAllTo(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A writer that writes part of a file, pauses with the file still open, and
// writes the rest: neither scan in between may seal it short or delete it (the
// file does not change while a scan reads it, so only the open descriptor gives
// it away), and the first scan after it closes seals it whole.
TEST_F(Inbox, FileHeldOpenByAWriterWaitsUntilItIsClosed) {
  struct Case {
    const char* name;
    std::size_t firstPart;
  };
  for (const Case& c : {Case{"held.txt", 1000}, Case{"held.bin", (std::size_t{17} << 20)}}) {
    SCOPED_TRACE(c.name);
    const std::string path = inbox() + "/" + c.name;
    fs::create_directories(inbox());
    const std::string first = pattern(c.firstPart, 3), second = pattern(1000, 4);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAllTo(fd, first));
    const std::vector<std::string> args = {"watch", "-dir", inbox(), "-out", outbox(), "-key", keyText,
                                           "-once", "-remove-source"};
    auto r = test::runQorm2(args);
    EXPECT_EQ(r.out, "WATCH_ONCE_SEALED=0\n") << r.err;
    ASSERT_TRUE(writeAllTo(fd, second));
    r = test::runQorm2(args);
    EXPECT_EQ(r.out, "WATCH_ONCE_SEALED=0\n") << r.err;
    EXPECT_TRUE(names(outbox()).empty());
    EXPECT_TRUE(fs::exists(path));

    ASSERT_EQ(::close(fd), 0);
    r = test::runQorm2(args);
    EXPECT_TRUE(r.out.ends_with("WATCH_ONCE_SEALED=1\n")) << r.out << r.err;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(openOutput(root, outbox(), c.name) == first + second);
    fs::remove_all(outbox());
  }
}

// Another user's file cannot be leased (EACCES): the watcher, running as that
// other user, falls back on the size and modification time checks. A quiet file
// is sealed; one that keeps changing while it is read is not.
TEST_F(Inbox, WithoutALeaseTheSizeAndTimeChecksStillGuard) {
  if (auto reason = test::otherUserSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  fs::create_directories(inbox());
  ASSERT_EQ(::chown(inbox().c_str(), test::otherUid, test::otherUid), 0);
  ASSERT_EQ(::chown(root.path().c_str(), test::otherUid, test::otherUid), 0);  // for the output folder
  const std::string quiet = put("quiet.txt", "written and closed");
  const std::string growing = put("growing.txt", pattern(1 << 20));
  for (const auto& p : {quiet, growing}) ::chmod(p.c_str(), 0644);  // root's files, readable by all

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The file is closed between writes, so that only its size and time give it
    // away, as with a writer on another machine.
    while (!stop.load()) {
      const int w = ::open(growing.c_str(), O_WRONLY | O_APPEND);
      (void)writeAllTo(w, std::string(512, 'g'));
      ::close(w);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  test::RunOptions asOther;
  asOther.asOtherUser = true;
  const std::vector<std::string> args = {"watch", "-dir", inbox(), "-out", outbox(), "-key", keyText,
                                         "-once", "-remove-source"};
  auto busy = test::runQorm2(args, asOther);
  stop = true;
  writer.join();
  EXPECT_EQ(busy.out, containerLine("quiet.txt", outbox()) + "WATCH_ONCE_SEALED=1\n") << busy.err;
  EXPECT_EQ(names(inbox()), std::vector<std::string>{"growing.txt"});
  EXPECT_EQ(names(outbox()), std::vector<std::string>{"quiet.txt.qorm2"});

  const std::string finished = root.read("in/growing.txt");
  auto still = test::runQorm2(args, asOther);
  EXPECT_EQ(still.out, containerLine("growing.txt", outbox()) + "WATCH_ONCE_SEALED=1\n") << still.err;
  EXPECT_TRUE(names(inbox()).empty());
  EXPECT_TRUE(openContainer(outbox() + "/growing.txt.qorm2") == finished);
}

// Whatever the number of worker threads, the lines come out in the byte order
// of the names, a slow stream file first holding back the quick ones after it.
TEST_F(Inbox, WorkerThreadsKeepTheLinesInByteOrder) {
  put("A.big", pattern((std::size_t{16} << 20) + 5, 1));
  for (int i = 0; i < 40; ++i) put(fmt::format("f{:02}.txt", i), pattern(100 + 300 * i, i));
  put("Z.txt", "upper case sorts first");
  std::string first;
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(workers);
    test::EnvScope forced("QORM2_WATCH_WORKERS", workers);
    auto r = once();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = "[WATCH] Stream-sealed A.big -> A.big.qorm2s (17 chunks, 16777221 bytes)\n" +
                           containerLine("Z.txt", outbox());
    for (int i = 0; i < 40; ++i) expected += containerLine(fmt::format("f{:02}.txt", i), outbox());
    EXPECT_EQ(r.out, expected + "WATCH_ONCE_SEALED=42\n");
    EXPECT_EQ(openContainer(outbox() + "/f39.txt.qorm2"), pattern(100 + 300 * 39, 39));
    fs::remove_all(outbox());
  }
}

// An output folder that others could write to without the sticky bit is refused
// before anything is written: they could delete or replace sealed outputs, or
// plant names that keep files from ever being sealed. The service's layout (a
// folder of its own, 0700 or 0750) and sticky folders pass.
TEST_F(Inbox, OutputFolderOthersCanWriteIsRefused) {
  put("a.txt", "a");
  struct Case {
    unsigned mode;
    const char* refusal;
  };
  for (const Case& c : {Case{0770, "writable by its group"}, Case{0775, "writable by its group"},
                        Case{0777, "writable by every user"}, Case{0700, nullptr}, Case{0750, nullptr},
                        Case{01770, nullptr}, Case{01777, nullptr}}) {
    SCOPED_TRACE(fmt::format("mode {:o}", c.mode));
    fs::create_directories(outbox());
    ASSERT_EQ(::chmod(outbox().c_str(), c.mode), 0);
    auto r = once();
    if (c.refusal != nullptr) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "refusing to use output directory " + outbox() + ": " + c.refusal + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(names(outbox()).empty());
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, containerLine("a.txt", outbox()) + "WATCH_ONCE_SEALED=1\n");
    }
    fs::remove_all(outbox());
  }
}

// Starts the watcher with its standard output into a pipe (returned in `reader`)
// and standard error into errPath.
pid_t startPiped(const std::vector<std::string>& args, int& reader, const std::string& errPath,
                 const char* workers) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) ::_exit(120);
    ::dup2(err, 2);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process does
    ::setenv("QORM2_WATCH_WORKERS", workers, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  ::close(fds[1]);
  reader = fds[0];
  return pid;
}

// waitBounded waits for pid for at most `limit`, killing it after that; the
// wait status, or -1 when it had to be killed.
int waitBounded(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A watcher whose standard output is a pipe that closes (`watch ... | head -n1`,
// a log reader that goes away) stops cleanly: it takes no new file, finishes
// those it began, removes the source of every file it committed, leaves no
// temporary file, and ends with a line saying why and the status a shell
// expects, 128 + SIGPIPE, rather than dying of SIGPIPE halfway. The large file
// first keeps every line back until it is sealed, while the second worker
// seals small files meanwhile.
TEST_F(Inbox, ClosedOutputPipeEndsTheWatcherCleanly) {
  for (const bool onceMode : {false, true}) {
    SCOPED_TRACE(onceMode ? "-once" : "continuous");
    std::map<std::string, std::string> files{{"A.big", pattern((std::size_t{17} << 20) + 3, 7)}};
    for (int i = 0; i < 40; ++i) files[fmt::format("f{:02}.txt", i)] = pattern(2000 + 100 * i, i);
    for (const auto& [name, content] : files) put(name, content);
    std::vector<std::string> args = {QORM2_BINARY, "watch", "-dir", inbox(), "-out", outbox(),
                                     "-key", keyText, "-remove-source"};
    if (onceMode) args.push_back("-once");
    int reader = -1;
    const pid_t pid = startPiped(args, reader, root.path("watch.err"), "2");
    ASSERT_GT(pid, 0);
    if (!onceMode) {
      // Like head -n1: the banner, and then the reader is gone.
      std::string got;
      char c;
      pollfd p{reader, POLLIN, 0};
      while (got.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1 && ::read(reader, &c, 1) == 1)
        got += c;
      EXPECT_TRUE(got.starts_with("Kestovar Encryption Folder Watcher active: ")) << got;
    }
    ::close(reader);
    const int status = waitBounded(pid, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
    EXPECT_EQ(root.read("watch.err"), "watch: stopped: write standard output: broken pipe\n");

    int sealed = 0;
    for (const auto& name : names(outbox())) {
      EXPECT_FALSE(name.starts_with('.') || name.find(".part_") != std::string::npos)
          << "left behind: " << name;
    }
    for (const auto& [name, content] : files) {
      const bool hasOutput =
          fs::exists(outbox() + "/" + name + ".qorm2") || fs::exists(outbox() + "/" + name + ".qorm2s");
      if (hasOutput) {
        ++sealed;
        EXPECT_FALSE(fs::exists(inbox() + "/" + name)) << name << ": sealed, and its source kept";
        EXPECT_TRUE(openOutput(root, outbox(), name) == content) << name;
      } else {
        EXPECT_TRUE(root.read("in/" + name) == content) << name << ": neither sealed nor kept whole";
      }
    }
    EXPECT_GE(sealed, 1);
    fs::remove_all(inbox());
    fs::remove_all(outbox());
  }
}

// The watcher under strace, some of its calls held (strace's fault injection) so
// that a test can act in between: one scan, one worker, sources removed.
constexpr const char* strace = "/usr/bin/strace";

// straceUnusable says why strace cannot hold a child's calls here, or nothing.
std::string straceUnusable() {
  if (::access(strace, X_OK) != 0) return "needs strace to hold the watcher's calls";
  if (std::system((std::string(strace) + " -o /dev/null true >/dev/null 2>&1").c_str()) != 0)
    return "strace cannot trace here (ptrace not permitted)";
  return {};
}

// startHeldWatcher starts it with `calls` held as `hold` says (delay_enter=<us> or
// delay_exit=<us>); its lines go to w.out and w.err in root.
pid_t startHeldWatcher(const std::string& calls, const std::string& hold, const std::string& inbox,
                       const std::string& outbox, const test::TempDir& root) {
  test::EnvScope oneWorker("QORM2_WATCH_WORKERS", "1");
  // The sanitizer build's leak check cannot run under ptrace, and would fail the run.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck = (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0";
  test::EnvScope underStrace("ASAN_OPTIONS", noLeakCheck.c_str());
  return test::startProcess({strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                             "inject=" + calls + ":" + hold, QORM2_BINARY, "watch", "-dir", inbox, "-out",
                             outbox, "-key", keyText, "-once", "-remove-source"},
                            {}, root.path("w.out"), root.path("w.err"));
}

// -remove-source deletes only the file it sealed. A new version renamed over the
// source's name just before the deletion (a program saving a file the usual
// way) is left for a later scan, never deleted unsealed. strace holds every
// unlink and unlinkat for 300 ms, and each new version lands 100 ms after its
// old one's output appeared: after the seal's last checks, before the deletion.
TEST_F(Inbox, FileRenamedOverASealedSourceIsNeverDeletedUnsealed) {
  if (const std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int count = 6;
  auto name = [](int i) { return fmt::format("f{}.txt", i); };
  for (int i = 0; i < count; ++i) {
    put(name(i), "first version of " + name(i));
    put("." + name(i) + ".next", "second version of " + name(i));
  }
  fs::create_directories(outbox());
  const int notify = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(notify, 0);
  ASSERT_GE(::inotify_add_watch(notify, outbox().c_str(), IN_MOVED_TO | IN_CREATE), 0);
  const pid_t pid = startHeldWatcher("unlink,unlinkat", "delay_enter=300000", inbox(), outbox(), root);
  ASSERT_GT(pid, 0);
  using Clock = std::chrono::steady_clock;
  std::map<int, Clock::time_point> due;
  std::set<int> replaced;
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  alignas(inotify_event) char buffer[16 * 1024];
  while (Clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
    pollfd p{notify, POLLIN, 0};
    if (::poll(&p, 1, 5) == 1) {
      const ssize_t n = ::read(notify, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        int i = -1;
        if (event->len > 0 && std::sscanf(event->name, "f%d.txt.qorm2", &i) == 1 && !due.contains(i))
          due[i] = Clock::now() + std::chrono::milliseconds(100);
      }
    }
    for (const auto& [i, when] : due) {
      if (when > Clock::now() || replaced.contains(i)) continue;
      const std::string next = inbox() + "/." + name(i) + ".next";
      if (::rename(next.c_str(), (inbox() + "/" + name(i)).c_str()) == 0) replaced.insert(i);
    }
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  ::close(notify);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << root.read("w.err");
  EXPECT_EQ(static_cast<int>(replaced.size()), count);
  for (int i : replaced) {
    EXPECT_EQ(root.read("in/" + name(i)), "second version of " + name(i)) << "deleted unsealed";
    EXPECT_EQ(openContainer(outbox() + "/" + name(i) + ".qorm2"), "first version of " + name(i));
  }
  EXPECT_EQ(names(inbox()).size(), static_cast<std::size_t>(count));  // nothing hidden left behind
}

// A stop that comes while a sealed source is moved aside and checked waits for
// the check: the source is deleted, never left in the inbox under a hidden name.
// The watcher's renames are held 400 ms on their way back (strace), so the
// signal lands between the move aside and the delete (a -once run, so that
// nothing outlives a failed test).
TEST_F(Inbox, StopWhileASealedSourceIsMovedAsideLeavesNothingHidden) {
  if (const std::string why = straceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove_all(inbox());
    fs::remove_all(outbox());
    put("f.txt", "the plaintext");
    fs::create_directories(outbox());
    const pid_t pid =
        startHeldWatcher("rename,renameat,renameat2", "delay_exit=400000", inbox(), outbox(), root);
    ASSERT_GT(pid, 0);
    bool aside = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !aside) {
      for (const std::string& n : names(inbox())) aside = aside || n.find(".sealed.") != std::string::npos;
      if (!aside) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The watcher is strace's one child by now; the signal goes to it, as a stop would.
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    const pid_t watcher = static_cast<pid_t>(std::atoi(root.read(task).c_str()));
    EXPECT_TRUE(aside && watcher > 0) << "the source was never seen moved aside";
    if (aside && watcher > 0) ::kill(watcher, sig);
    int status = 0;
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < stopBy)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status << root.read("w.err");
    EXPECT_EQ(names(inbox()), std::vector<std::string>{}) << "the source was left behind";
    EXPECT_EQ(openContainer(outbox() + "/f.txt.qorm2"), "the plaintext");
  }
}

// Why a file is not sealed goes to standard error, once per file and cause:
// "watch: cannot seal <name>: <reason>", and again only when the cause changes;
// an inbox that cannot be listed gets a line of its own. Standard output keeps
// exactly its lines.
TEST_F(Inbox, EachFileAndCauseThatBlocksASealIsReportedOnce) {
  fs::create_directories(outbox());
  const std::string log = root.path("w.out"), errors = root.path("w.err");
  const pid_t pid = test::startProcess(
      {QORM2_BINARY, "watch", "-dir", inbox(), "-out", outbox(), "-key", keyText}, {}, log, errors);
  ASSERT_GT(pid, 0);
  auto lineCount = [&] {
    const std::string text = root.read("w.err");
    return std::count(text.begin(), text.end(), '\n');
  };
  auto waitForLines = [&](long n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lineCount() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return lineCount() >= n;
  };
  EXPECT_TRUE(waitForLines(1));

  // The inbox appears, with a FIFO (named with a control character), a link to
  // nothing, and a file whose output name would be longer than 255 bytes.
  fs::create_directories(inbox());
  const std::string pipeName = "pipe\x1b.txt", longName = std::string(250, 'n');
  ASSERT_EQ(::mkfifo((inbox() + "/" + pipeName).c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root.path() + "/nowhere").c_str(), (inbox() + "/gone.txt").c_str()), 0);
  put(longName, "sealed into a name no file system takes");
  EXPECT_TRUE(waitForLines(4));
  // Three more scans add nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * watchPollMillis + 200));
  // The FIFO makes way for a link to nothing: another cause, another line.
  ASSERT_EQ(::unlink((inbox() + "/" + pipeName).c_str()), 0);
  ASSERT_EQ(::symlink((root.path() + "/nowhere").c_str(), (inbox() + "/" + pipeName).c_str()), 0);
  put("good.txt", "sealed as ever");
  EXPECT_TRUE(waitForLines(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(watchPollMillis + 200));
  ::kill(pid, SIGTERM);
  const test::ProcessResult ended = test::waitForProcess(pid, log, errors);

  // The workers of one scan may report in any order.
  auto sortedLines = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::string shownPipe = inbox() + "/pipe\\x1b.txt";
  const std::string expected =
      "watch: cannot list the inbox: open " + inbox() + ": no such file or directory\n" +
      "watch: cannot seal gone.txt: open " + inbox() + "/gone.txt: no such file or directory\n" +
      "watch: cannot seal " + longName + ": open " + outbox() + "/" + longName +
      ".qorm2: file name too long\n" +
      "watch: cannot seal pipe\\x1b.txt: open " + shownPipe + ": not a regular file\n" +
      "watch: cannot seal pipe\\x1b.txt: open " + shownPipe + ": no such file or directory\n";
  EXPECT_EQ(sortedLines(ended.err), sortedLines(expected));
  EXPECT_EQ(ended.out, "Kestovar Encryption Folder Watcher active: " + inbox() + " -> " + outbox() + "\n" +
                           containerLine("good.txt", outbox()));
}

// KillOnExit ends a watcher that a failed assertion left running.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
};

// Waits up to `limit` for `text` in the file `name` of root.
bool waitForText(const test::TempDir& root, const std::string& name, const std::string& text,
                 std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (root.read(name).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The folders are checked once and then held open. A member of the group that
// may write to their parent renames the output directory away and puts one of
// their own, writable by all, in its place: the watcher seals nothing into it
// and deletes no source, says so once, and goes on once the real one is back.
// With -remove-source the inbox is held the same way: nothing is sealed from,
// or deleted in, a folder put in its place.
TEST_F(Inbox, FoldersRenamedAwayAndReplacedAreNotUsedByTheirPaths) {
  if (auto reason = test::otherUserSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string parent = root.path("P"), in = parent + "/in", sealed = parent + "/sealed";
  fs::create_directories(in);
  ASSERT_EQ(::chown(parent.c_str(), 0, test::otherUid), 0);  // the second user is a member of its group
  ASSERT_EQ(::chmod(parent.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(in.c_str(), 0700), 0);
  auto deliver = [&](const std::string& name) { root.write("P/in/" + name, "the plaintext of " + name); };
  deliver("a.txt");
  const pid_t pid = test::startProcess(
      {QORM2_BINARY, "watch", "-dir", in, "-out", sealed, "-key", keyText, "-remove-source"}, {},
      root.path("w.out"), root.path("w.err"));
  ASSERT_GT(pid, 0);
  const KillOnExit cleanup{pid};
  EXPECT_TRUE(waitForText(root, "w.out", "a.txt.qorm2"));

  ASSERT_TRUE(test::asOtherUser("mv " + sealed + " " + sealed + ".old && mkdir -m 0777 " + sealed));
  deliver("b.txt");
  EXPECT_TRUE(waitForText(root, "w.err", "was moved or replaced"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * watchPollMillis + 200));
  EXPECT_EQ(names(sealed), std::vector<std::string>{}) << "sealed into the folder put in its place";
  EXPECT_EQ(names(in), std::vector<std::string>{"b.txt"});
  ASSERT_TRUE(test::asOtherUser("rmdir " + sealed + " && mv " + sealed + ".old " + sealed));
  EXPECT_TRUE(waitForText(root, "w.out", "b.txt.qorm2"));
  EXPECT_EQ(openContainer(sealed + "/b.txt.qorm2"), "the plaintext of b.txt");

  ASSERT_TRUE(test::asOtherUser("mv " + in + " " + in + ".old && mkdir " + in + " && echo planted >" + in +
                                "/c.txt"));
  EXPECT_TRUE(waitForText(root, "w.err", "inbox"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * watchPollMillis + 200));
  EXPECT_EQ(names(in), std::vector<std::string>{"c.txt"})
      << "a source deleted in the folder put in its place";
  ASSERT_TRUE(test::asOtherUser("mv " + in + " " + in + ".planted && mv " + in + ".old " + in));
  deliver("d.txt");
  EXPECT_TRUE(waitForText(root, "w.out", "d.txt.qorm2"));
  ::kill(pid, SIGTERM);
  const test::ProcessResult ended = test::waitForProcess(pid, root.path("w.out"), root.path("w.err"));

  EXPECT_EQ(names(sealed), (std::vector<std::string>{"a.txt.qorm2", "b.txt.qorm2", "d.txt.qorm2"}));
  EXPECT_EQ(names(in), std::vector<std::string>{});
  EXPECT_EQ(ended.err, "watch: output directory " + sealed +
                           " was moved or replaced: nothing is sealed until it is back\n"
                           "watch: output directory " +
                           sealed + " is back: sealing resumes\nwatch: inbox " + in +
                           " was moved or replaced: nothing is sealed until it is back\nwatch: inbox " + in +
                           " is back: sealing resumes\n");
}

// A file that cannot be sealed is not sealed anew at every scan (a large file
// on a full disk would be, every 1.5 s): it is tried again after 3 s, then
// after twice as long, and at once when it changes. inotify counts the
// watcher's opens of the file; the name of its output is too long to exist.
TEST_F(Inbox, FileThatFailsWaitsBeforeItIsTriedAgainUnlessItChanges) {
  fs::create_directories(outbox());
  const std::string name(250, 'n');
  const std::string path = put(name, "its output's name is too long");
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(notify, 0);
  ASSERT_GE(::inotify_add_watch(notify, inbox().c_str(), IN_OPEN), 0);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> opens;
  alignas(inotify_event) char buffer[16 * 1024];
  auto collectUntil = [&](Clock::time_point end) {
    while (Clock::now() < end) {
      pollfd p{notify, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const ssize_t n = ::read(notify, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0 && name == event->name) opens.push_back(Clock::now());
      }
    }
  };
  const pid_t pid =
      test::startProcess({QORM2_BINARY, "watch", "-dir", inbox(), "-out", outbox(), "-key", keyText}, {},
                         root.path("w.out"), root.path("w.err"));
  ASSERT_GT(pid, 0);
  const KillOnExit cleanup{pid};
  collectUntil(Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(opens.empty()) << "never tried";
  // First try, then one after 3 s (by the next scan, within 4.5 s), the next not before 9 s.
  std::size_t tried = 0;
  for (const auto& t : opens) tried += t < opens.front() + std::chrono::milliseconds(8500) ? 1 : 0;
  EXPECT_EQ(tried, 2u) << "tried " << tried << " times in 8.5 s";

  // A change (its time, set without opening it) makes the next scan try it.
  opens.clear();
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  collectUntil(Clock::now() + std::chrono::milliseconds(watchPollMillis + 1000));
  EXPECT_EQ(opens.size(), 1u) << "not tried once it changed";
  ::kill(pid, SIGTERM);
  const test::ProcessResult ended = test::waitForProcess(pid, root.path("w.out"), root.path("w.err"));
  ::close(notify);
  EXPECT_EQ(ended.err, "watch: cannot seal " + name + ": open " + outbox() + "/" + name +
                           ".qorm2: file name too long\n");
}

}  // namespace
}  // namespace qorm2
