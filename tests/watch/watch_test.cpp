// The folder watcher: what a scan seals, in which order, what it skips, and
// what it does with files that are still being written.
#include "watch/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "container/container.h"
#include "platform/os/files.h"
#include "stream/stream.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::runCli;
using test::TempDir;

const std::string keyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

Bytes keyBytes() {
  Bytes key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 977) & 0xFF);
  return s;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string openContainer(const std::string& path, std::string* filename = nullptr) {
  auto text = readFile(path);
  EXPECT_TRUE(text) << (text ? "" : text.error().message);
  if (!text) return "";
  auto opened = unsealQorm2(asText(*text), keyBytes());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  if (!opened) return "";
  if (filename) *filename = opened->meta.Filename;
  return std::string(asText(opened->plaintext));
}

std::string containerLine(const std::string& name, const std::string& outDir) {
  return "[WATCH] Sealed " + name + " -> " + name + ".qorm2 (" +
         std::to_string(fs::file_size(outDir + "/" + name + ".qorm2")) + " bytes)\n";
}

class Inbox : public ::testing::Test {
 protected:
  std::string inbox() const { return root.path("in"); }
  std::string outbox() const { return root.path("out"); }
  std::string put(const std::string& name, const std::string& content) const {
    fs::create_directories(fs::path(inbox() + "/" + name).parent_path());
    return root.write("in/" + name, content);
  }
  test::CliResult once(bool removeSource = false) const {
    std::vector<std::string> args = {"watch", "-dir", inbox(), "-out", outbox(), "-key", keyText, "-once"};
    if (removeSource) args.push_back("-remove-source");
    return runCli(args);
  }
  TempDir root;
};

TEST_F(Inbox, SealsInByteOrderAndSkipsWhatItMust) {
  put("a.txt", "lower");
  put("B.txt", "upper");
  put("d.QORM2", "suffix tests are case-sensitive");
  for (const char* skipped : {".hidden", "a.qorm2", "b.qorm2s", "c.part_17", "x.part_y.txt"})
    put(skipped, "skip");
  put("sub/inner.txt", "never entered");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((inbox() + "/pipe").c_str(), 0600), 0);  // would stall a reader: not a plain file
#endif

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

TEST_F(Inbox, StreamThresholdOnBothSides) {
  const std::string atLimit = pattern(16777216, 1);
  const std::string overLimit = pattern(16777217, 2);
  put("at.bin", atLimit);
  put("over.bin", overLimit);
  auto r = once();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, containerLine("at.bin", outbox()) +
                       "[WATCH] Stream-sealed over.bin -> over.bin.qorm2s (17 chunks, 16777217 bytes)\n"
                       "WATCH_ONCE_SEALED=2\n");
  EXPECT_TRUE(openContainer(outbox() + "/at.bin.qorm2") == atLimit);
  auto opened = openStreamFile(outbox() + "/over.bin.qorm2s", root.path("over.out"), keyBytes());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->Frames, 17);
  EXPECT_EQ(opened->Meta.Filename, "over.bin");
  EXPECT_TRUE(root.read("over.out") == overLimit);
}

TEST_F(Inbox, RemoveSourceDeletesOnlyWhatWasSealed) {
  put("one.txt", "1");
  put("two.txt", "2");
  put(".keep", "hidden files stay");
  put("done.txt", "already sealed");
  fs::create_directories(outbox());
  root.write("out/done.txt.qorm2", "an existing output, complete or not");

  auto r = once(true);
  EXPECT_EQ(r.out, containerLine("one.txt", outbox()) + containerLine("two.txt", outbox()) +
                       "WATCH_ONCE_SEALED=2\n");
  EXPECT_EQ(names(inbox()), (std::vector<std::string>{".keep", "done.txt"}));
  EXPECT_EQ(openContainer(outbox() + "/two.txt.qorm2"), "2");
}

TEST_F(Inbox, MissingInboxStillCreatesTheOutputDirectory) {
  const std::string nested = outbox() + "/deeper/still";
  auto r = runCli({"watch", "-dir", root.path("nowhere"), "-out", nested, "-key", keyText, "-once"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "WATCH_ONCE_SEALED=0\n");
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(Inbox, CommandErrors) {
  root.write("plainfile", "x");
  auto r = runCli({"watch", "-dir", inbox(), "-out", root.path("plainfile"), "-key", keyText, "-once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.out, "");

  r = runCli({"watch", "-dir", inbox(), "-key", keyText, "-once"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "-dir and -out are required\n");
  r = runCli({"watch", "-out", outbox(), "-key", keyText});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "-dir and -out are required\n");
}

// A file that grows while it is sealed must not be sealed short, reported or
// deleted; once it is still, a scan seals it whole.
TEST_F(Inbox, FileStillBeingWrittenIsNotSealedShort) {
  for (const std::size_t startSize : {std::size_t{2} << 20, std::size_t{20} << 20}) {
    SCOPED_TRACE(startSize);
    const std::string name = startSize > (16u << 20) ? "growing.bin" : "growing.txt";
    const std::string path = put(name, pattern(startSize));
    std::atomic<bool> stop{false};
    // The file keeps changing for as long as the first scan takes, but never crosses the
    // 16 MiB line between containers and streams: at 4 MiB over its start it is cut back.
    std::thread writer([&] {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      std::size_t size = startSize;
      while (!stop.load()) {
        if (size >= startSize + (4u << 20)) {
          fs::resize_file(path, startSize);
          size = startSize;
        }
        out << std::string(512, 'g') << std::flush;
        size += 512;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto busy = once(true);
    stop = true;
    writer.join();
    EXPECT_EQ(busy.out, "WATCH_ONCE_SEALED=0\n");
    EXPECT_TRUE(names(outbox()).empty());
    ASSERT_TRUE(fs::exists(path));

    const std::string finished = root.read("in/" + name);
    auto still = once(true);
    EXPECT_TRUE(still.out.ends_with("WATCH_ONCE_SEALED=1\n")) << still.out << still.err;
    EXPECT_FALSE(fs::exists(path));
    if (name.ends_with(".txt")) {
      EXPECT_TRUE(openContainer(outbox() + "/" + name + ".qorm2") == finished);
    } else {
      ASSERT_TRUE(openStreamFile(outbox() + "/" + name + ".qorm2s", root.path("check"), keyBytes()));
      EXPECT_TRUE(root.read("check") == finished);
    }
    fs::remove_all(outbox());
  }
}

#ifndef _WIN32
// Processes, terminals and FIFOs below are POSIX; the Windows build checks those through
// qorm2.exe under wine (scripts/test-windows.sh).
// Continuous mode, run as a real process: banner, a scan, the pause, the next scan.
TEST_F(Inbox, ContinuousModeKeepsScanning) {
  put("first.txt", "1");
  fs::create_directories(outbox());
  const std::string log = root.path("watch.log");
  std::vector<std::string> args = {QORM2_BINARY, "watch", "-dir", inbox(), "-out", outbox(), "-key", keyText};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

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
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(root.read("watch.log"), "Kestovar Encryption Folder Watcher active: " + inbox() + " -> " +
                                        outbox() + "\n" + containerLine("first.txt", outbox()) +
                                        containerLine("second.txt", outbox()));
}
#endif

}  // namespace
}  // namespace qorm2
