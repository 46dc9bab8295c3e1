// Several watchers and writers on one inbox, through the real binary: every
// file ends up sealed exactly once, to its final bytes, and no source is lost.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "support/processes_posix.h"
#include "watch/watch.h"
#include "watch_fixture.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build runs several times slower: fewer of the large files.
constexpr int largeEvery = 100;
#else
constexpr int largeEvery = 50;
#endif

enum class Arrival {
  Direct,     // created under its own name, written and closed at once
  HeldOpen,   // half written, held open across several scans, then finished
  RenamedIn,  // written under a hidden or ".part_" name and renamed into the inbox
};

struct Planned {
  std::string name;
  std::size_t size = 0;
  int seed = 0;
  Arrival arrival = Arrival::Direct;
  int writer = 0;
  std::string content() const { return pattern(size, seed); }
  std::string output() const {
    return name + (static_cast<std::int64_t>(size) > watchStreamThreshold ? ".qorm2s" : ".qorm2");
  }
};

// 300 files of 0 B to 17 MiB: mostly small, some of a few MiB, a few at the
// 16 MiB line between containers and stream files and above it.
std::vector<Planned> plan() {
  std::vector<Planned> files;
  for (int i = 0; i < 300; ++i) {
    Planned f;
    f.name = fmt::format("{}{:03}.dat", i % 3 == 0 ? "F" : "f", i);
    f.seed = i;
    f.writer = i % 2;
    if (i % largeEvery == 0) {
      f.size = (std::size_t{16} << 20) + 1 + static_cast<std::size_t>(i);
    } else if (i % largeEvery == 25) {
      f.size = std::size_t{16} << 20;
    } else if (i % largeEvery == 11) {
      f.size = std::size_t{17} << 20;
    } else if (i % 10 == 3) {
      f.size = (std::size_t{1} << 20) * static_cast<std::size_t>(1 + i % 3) + 7;
    } else if (i % 13 == 0) {
      f.size = 0;
    } else {
      f.size = static_cast<std::size_t>(i * 7919 % 20000);
    }
    f.arrival = i % 7 == 1 ? Arrival::HeldOpen : i % 5 == 2 ? Arrival::RenamedIn : Arrival::Direct;
    files.push_back(f);
  }
  return files;
}

std::string readAll(const std::string& path) {
  auto bytes = readFile(path);
  return bytes ? std::string(asText(*bytes)) : std::string();
}

bool writeOut(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // Pieces of 64 KiB, so that a watcher may find a file half written.
    ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 65536));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// writeFiles is one writer process's work: its held-open files first, half
// written; then every other file; then, after at least three scan periods, the
// rest of each held file before closing it.
bool writeFiles(const std::string& inbox, const std::vector<Planned>& files, int writer) {
  const auto start = Clock::now();
  std::vector<std::pair<int, const Planned*>> held;
  for (const Planned& f : files) {
    if (f.writer != writer || f.arrival != Arrival::HeldOpen) continue;
    const int fd = ::open((inbox + "/" + f.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || !writeOut(fd, f.content().substr(0, f.size / 2))) return false;
    held.emplace_back(fd, &f);
  }
  for (const Planned& f : files) {
    if (f.writer != writer || f.arrival == Arrival::HeldOpen) continue;
    const std::string final = inbox + "/" + f.name;
    const std::string temp = f.seed % 2 ? inbox + "/." + f.name + ".tmp" : final + ".part_w";
    const std::string& path = f.arrival == Arrival::RenamedIn ? temp : final;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || !writeOut(fd, f.content()) || ::close(fd) != 0) return false;
    if (f.arrival == Arrival::RenamedIn && ::rename(temp.c_str(), final.c_str()) != 0) return false;
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(3 * watchPollMillis + 500));
  for (auto [fd, f] : held) {
    if (!writeOut(fd, f->content().substr(f->size / 2)) || ::close(fd) != 0) return false;
  }
  return true;
}

struct Mode {
  const char* name;
  bool once;  // rounds of four "-once" runs started together, in place of four continuous watchers
  bool removeSource;
};

class SharedInbox : public Inbox, public ::testing::WithParamInterface<Mode> {
 protected:
  std::vector<std::string> watchArgs() const {
    std::vector<std::string> args = {QORM2_BINARY, "watch", "-dir", inbox(), "-out", outbox(), "-key", keyText};
    if (GetParam().once) args.push_back("-once");
    if (GetParam().removeSource) args.push_back("-remove-source");
    return args;
  }
  pid_t startWatcher(int n) const {
    return test::startProcess(watchArgs(), {}, root.path(fmt::format("w{}.out", n)),
                              root.path(fmt::format("w{}.err", n)));
  }
  test::ProcessResult finish(pid_t pid, int n) const {
    return test::waitForProcess(pid, root.path(fmt::format("w{}.out", n)), root.path(fmt::format("w{}.err", n)));
  }
  // allDone: every file has its output and its line (which may come a moment
  // after the output, when an earlier file held it back), and, with
  // -remove-source, its source is gone.
  bool allDone(const std::vector<Planned>& files, int watchers) const {
    if (watchers > 0) {  // -once runs have all ended, and printed all they had, at each check
      std::size_t lines = 0;
      for (int n = 0; n < watchers; ++n) {
        const std::string log = root.read(fmt::format("w{}.out", n));
        for (std::size_t pos = 0; (pos = log.find("[WATCH] ", pos)) != std::string::npos; ++pos) ++lines;
      }
      if (lines < files.size()) return false;
    }
    for (const Planned& f : files) {
      if (!fs::exists(outbox() + "/" + f.output())) return false;
      if (GetParam().removeSource && fs::exists(inbox() + "/" + f.name)) return false;
    }
    return true;
  }
};

TEST_P(SharedInbox, EveryFileSealedExactlyOnceAndNoneLost) {
  const Mode mode = GetParam();
  const std::vector<Planned> files = plan();
  fs::create_directories(inbox());
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(120);

  std::vector<pid_t> watchers;
  if (!mode.once) {
    for (int n = 0; n < 4; ++n) watchers.push_back(startWatcher(n));
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(writeFiles(inbox(), files, w) ? 0 : 1);
    writers.push_back(pid);
  }

  std::vector<test::ProcessResult> results;
  int rounds = 0;
  auto writersRunning = [&] {
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
        pid = 0;
      }
    }
    return writers[0] != 0 || writers[1] != 0;
  };
  while (Clock::now() < deadline) {
    const bool writing = writersRunning();
    if (!writing && allDone(files, static_cast<int>(watchers.size()))) break;
    if (mode.once) {
      std::vector<pid_t> round;
      for (int n = 0; n < 4; ++n) round.push_back(startWatcher(n));
      for (int n = 0; n < 4; ++n) results.push_back(finish(round[n], n));
      ++rounds;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  for (pid_t pid : writers) {
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
  for (std::size_t n = 0; n < watchers.size(); ++n) {
    ::kill(watchers[n], SIGTERM);
    results.push_back(finish(watchers[n], static_cast<int>(n)));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  RecordProperty("seconds", fmt::format("{:.1f}", seconds));
  std::printf("[ stress   ] %s: %.1f s%s\n", mode.name, seconds,
              mode.once ? fmt::format(", {} rounds of -once", rounds).c_str() : "");

  // Every watcher ended as it should, said nothing on standard error, and each
  // file has exactly one line across all of them.
  std::map<std::string, int> lines;
  long onceTotal = 0;
  for (const test::ProcessResult& r : results) {
    EXPECT_EQ(r.exitCode, mode.once ? 0 : 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    std::size_t pos = 0;
    for (std::size_t end; (end = r.out.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const std::string line = r.out.substr(pos, end - pos);
      if (line.starts_with("[WATCH] ")) {
        const std::size_t nameStart = line.find(' ', 8) + 1;
        ++lines[line.substr(nameStart, line.find(' ', nameStart) - nameStart)];
      } else if (line.starts_with("WATCH_ONCE_SEALED=")) {
        onceTotal += std::stol(line.substr(18));
      }
    }
  }
  EXPECT_EQ(lines.size(), files.size());
  for (const auto& [name, count] : lines) EXPECT_EQ(count, 1) << name << " reported more than once";
  if (mode.once) {
    EXPECT_EQ(onceTotal, static_cast<long>(files.size()));
  }

  // Exactly the outputs, no temporary file left, and each opens to the final bytes.
  std::set<std::string> expectedOut, expectedIn;
  for (const Planned& f : files) {
    expectedOut.insert(f.output());
    if (!mode.removeSource) expectedIn.insert(f.name);
  }
  const auto outNames = names(outbox());
  EXPECT_EQ(std::set<std::string>(outNames.begin(), outNames.end()), expectedOut);
  const auto inNames = names(inbox());
  EXPECT_EQ(std::set<std::string>(inNames.begin(), inNames.end()), expectedIn);
  for (const Planned& f : files) {
    const std::string out = outbox() + "/" + f.output();
    if (!fs::exists(out)) continue;  // reported above
    std::string opened;
    if (f.output().ends_with(".qorm2s")) {
      // Opened in memory-backed storage where there is some: the plaintext's flush to
      // disk would cost more than the whole check.
      const std::string scratch =
          (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : root.path()) + "/qorm2-stress-" + std::to_string(::getpid());
      auto r = openStreamFile(out, scratch, keyBytes());
      ASSERT_TRUE(r) << f.name << ": " << r.error().message;
      opened = readAll(scratch);
      fs::remove(scratch);
    } else {
      opened = openContainer(out);
    }
    EXPECT_TRUE(opened == f.content()) << f.name << " sealed with " << opened.size() << " of " << f.size << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(WatchStress, SharedInbox,
                         ::testing::Values(Mode{"FourWatchersRemovingSources", false, true},
                                           Mode{"OnceRunsStartedTogether", true, true},
                                           Mode{"FourWatchersKeepingSources", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorm2
