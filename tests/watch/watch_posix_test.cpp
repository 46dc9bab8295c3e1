// The watcher on POSIX: permission bits of what a scan writes, a FIFO in the inbox,
// and continuous mode run as a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qorm2
