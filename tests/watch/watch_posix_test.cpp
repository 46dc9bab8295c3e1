// The watcher on POSIX: permission bits of what a scan writes, a FIFO in the inbox,
// continuous mode run as a real process, files still held open by a writer, and
// the worker threads' order of lines.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "support/env_scope.h"
#include "support/processes_posix.h"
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

}  // namespace
}  // namespace qorm2
