// The folder watcher: what a scan seals, in which order, what it skips, and
// what it does with files that are still being written.
#include "watch/watch.h"

#include <gtest/gtest.h>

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
#include "watch_fixture.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::runCli;
using test::TempDir;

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

// A missing inbox seals nothing and says so on standard error; the count line
// and the status are those of an empty inbox.
TEST_F(Inbox, MissingInboxStillCreatesTheOutputDirectory) {
  const std::string nested = outbox() + "/deeper/still";
  auto r = runCli({"watch", "-dir", root.path("nowhere"), "-out", nested, "-key", keyText, "-once"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "WATCH_ONCE_SEALED=0\n");
  // The reason is the system's own text ("no such file or directory" on POSIX).
  const std::string line = "watch: cannot list the inbox: open " + root.path("nowhere") + ": ";
  EXPECT_TRUE(r.err.starts_with(line) && r.err.ends_with("\n") && r.err.find('\n') == r.err.size() - 1) << r.err;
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
  // A settle time is a number of seconds from 0 to a day; the largest integer
  // would overflow the settle check.
  for (const char* settle : {"-1", "86401", "9223372036854775807"}) {
    r = runCli({"watch", "-dir", inbox(), "-out", outbox(), "-key", keyText, "-settle", settle, "-once"});
    EXPECT_EQ(r.status, 2) << settle;
    EXPECT_EQ(r.err, "-settle must be from 0 to 86400\n") << settle;
    EXPECT_EQ(r.out, "") << settle;
  }
  r = runCli({"watch", "-dir", inbox(), "-out", outbox(), "-key", keyText, "-settle", "86400", "-once"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A file that failed waits before it is tried again, twice as long after each
// failure for the same cause, up to the limit; a change of the file ends the
// wait, and another cause starts the delays anew. The line comes once per cause.
TEST(FailureLog, RetryDelaysDoubleUpToTheLimitAndEndWhenTheFileChanges) {
  FailureLog log;
  std::vector<std::string> lines;
  const LineSink warn = [&](std::string_view line) { lines.emplace_back(line); };
  const FileStamp file{FileId{1, 2}, 10, 100};
  std::int64_t now = 1000;
  EXPECT_TRUE(log.due("f", file, now));
  int attempt = 0;
  for (const std::int64_t delay : {3000, 6000, 12000, 24000, 48000, 96000, 192000, 300000, 300000}) {
    SCOPED_TRACE(delay);
    log.note("f", file, "write /out/.f." + std::to_string(attempt++) + ": no space left on device", now,
             warn);
    EXPECT_FALSE(log.due("f", file, now + delay - 1));
    EXPECT_TRUE(log.due("f", file, now + delay));
    now += delay;
  }
  EXPECT_EQ(lines,
            std::vector<std::string>{"watch: cannot seal f: write /out/.f.0: no space left on device\n"});

  log.note("f", file, "write /out/.f.9: no space left on device", now, warn);
  for (const FileStamp& changed : {FileStamp{FileId{1, 3}, 10, 100}, FileStamp{FileId{1, 2}, 11, 100},
                                   FileStamp{FileId{1, 2}, 10, 101}}) {
    EXPECT_TRUE(log.due("f", changed, now + 1));
  }
  EXPECT_TRUE(log.due("f", std::nullopt, now + 1));  // gone, or no longer readable: a change too
  EXPECT_TRUE(log.due("g", file, now + 1));          // another file knows no delay

  log.note("f", file, "read /in/f: input/output error", now, warn);
  EXPECT_FALSE(log.due("f", file, now + 2999));
  EXPECT_TRUE(log.due("f", file, now + 3000));
  EXPECT_EQ(lines.size(), 2u);
  log.forget("f");
  EXPECT_TRUE(log.due("f", file, now));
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
    // It is open for writing before the scan begins (a thread that starts late would
    // find it held by the scan on Windows, which shares no writing).
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::thread writer([&] {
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
    out.close();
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

}  // namespace
}  // namespace qorm2
