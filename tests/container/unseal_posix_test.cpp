// unseal and pq-unseal where an attacker or an ordinary mistake takes them: a
// container that changes between the reads, an output written in place (a
// FIFO), signals mid-way, a damaged container of a GiB, and texts shaped to cost
// time or memory. The program runs as a child, its peak memory and CPU time
// taken from wait4.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "support/processes_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

using test::TempDir;

struct ChildRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  long peakKiB = 0;
  double cpuSeconds = 0;
  std::string err;
};

pid_t start(const TempDir& dir, std::vector<std::string> args, const std::string& outPath = "/dev/null",
            const std::string& inPath = "/dev/null") {
  args.insert(args.begin(), QORM2_BINARY);
  test::RunOptions options;
  options.stdinPath = inPath;
  return test::startProcess(args, options, outPath, dir.path("stderr"));
}

ChildRun finish(const TempDir& dir, pid_t pid) {
  const test::ProcessResult ended = test::waitForExit(pid);
  return {ended.status(), ended.peakKiB, ended.cpuSeconds, dir.read("stderr")};
}

ChildRun run(const TempDir& dir, const std::vector<std::string>& args) {
  return finish(dir, start(dir, args));
}

std::set<std::string> namesIn(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.insert(e.path().filename().string());
  return names;
}

// writeRandom writes n pseudo-random bytes to path, a MiB at a time.
void writeRandom(const std::string& path, std::size_t n, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t done = 0; done < n; done += block.size()) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), n - done)));
  }
}

// flip changes the byte at `at` ('A' to 'B', anything else to 'A') and returns what it was.
char flip(const std::string& path, std::uintmax_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  const char was = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(at));
  f.put(was == 'A' ? 'B' : 'A');
  return was;
}

// The containers the tests share: 24 MiB and 48 MiB of random bytes, sealed.
class Unseal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    writeRandom(dir_->path("a"), std::size_t{24} << 20, 1);
    writeRandom(dir_->path("b"), std::size_t{48} << 20, 2);
    for (const char* name : {"a", "b"}) {
      ASSERT_EQ(run(*dir_, {"seal", "-in", dir_->path(name), "-key", test::keyText}).status, 0);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const TempDir& shared() { return *dir_; }

  TempDir dir;

 private:
  static TempDir* dir_;
};
TempDir* Unseal::dir_ = nullptr;

// A file changed after its first read and before the second is refused, and
// nothing is written: each change's size or time of change tells, and a
// change that hides both (same size, time put back) fails the tag.
TEST_F(Unseal, AContainerThatChangesBetweenTheReadsIsRefused) {
  const std::string sealed = shared().read("a.qorm2");
  const std::size_t middle = sealed.find("\"ciphertext_b64\"") + 10000;
  struct Change {
    const char* name;
    void (*apply)(const std::string& path, std::size_t at);
    std::string error;  // empty: the file's change
  };
  const Change changes[] = {
      {"a byte changed", [](const std::string& path, std::size_t at) { flip(path, at); }, ""},
      {"cut short", [](const std::string& path, std::size_t at) { std::filesystem::resize_file(path, at); },
       ""},
      {"grown", [](const std::string& path, std::size_t) { std::ofstream(path, std::ios::app) << ' '; }, ""},
      {"a byte changed, its time put back",
       [](const std::string& path, std::size_t at) {
         struct stat st {};
         ::stat(path.c_str(), &st);
         flip(path, at);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string path = dir.write("c", sealed);
    auto text = readContainerText(path);
    ASSERT_TRUE(text);
    Qorm2Container record;
    ASSERT_TRUE(readQorm2Container(text->document().root(), record));
    ASSERT_TRUE(text->resolveContainer(record));
    const auto before = namesIn(dir.path());
    change.apply(path, middle);
    auto opened = openContainerFile(*text, record, test::keyBytes(), dir.path("o"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              change.error.empty() ? "read " + path + ": file changed while being read" : change.error);
    EXPECT_EQ(namesIn(dir.path()), before);
  }
}

// readFifo collects what the program writes into a FIFO until it ends. The FIFO
// is held open for reading and writing, so the program's open never waits and
// nothing it does not write is seen.
std::string readFifo(const std::string& fifo, pid_t pid, ChildRun& result, const TempDir& dir) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  std::string got;
  char buffer[65536];
  bool ended = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ended ? 0 : 20) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
    }
    if (ended) break;
    // Ended, not yet reaped: what it wrote is drained once more before finish() reaps it.
    siginfo_t info{};
    ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid;
  }
  result = finish(dir, pid);
  ::close(fd);
  return got;
}

// Into a FIFO or the standard output, which see every byte written, only
// authenticated bytes go: all of a genuine container's file, nothing of a
// damaged one's.
TEST_F(Unseal, AnOutputWrittenInPlaceGetsOnlyWhatWasAuthenticated) {
  const std::string plain = shared().read("a");
  std::string damaged = shared().read("a.qorm2");
  const std::size_t tag = damaged.rfind('"') - 4;
  damaged[tag] = damaged[tag] == 'A' ? 'B' : 'A';
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [name, text, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"genuine", shared().read("a.qorm2"), plain}, {"damaged tag", damaged, ""}}) {
    SCOPED_TRACE(name);
    const std::string in = dir.write("c", text);
    ChildRun r;
    const std::string got =
        readFifo(fifo, start(dir, {"unseal", "-in", in, "-out", fifo, "-key", test::keyText}), r, dir);
    EXPECT_EQ(r.status, expected.empty() ? 1 : 0) << r.err;
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    r = finish(dir,
               start(dir, {"unseal", "-in", in, "-out", "-", "-key", test::keyText}, dir.path("stdout")));
    EXPECT_EQ(r.status, expected.empty() ? 1 : 0) << r.err;
    EXPECT_TRUE(dir.read("stdout") == expected);
  }
}

// An interrupt while plaintext not yet authenticated sits in the temporary file
// ends the program with that file removed, and no output.
TEST_F(Unseal, ASignalMidUnsealLeavesNoTemporary) {
  const std::string in = shared().path("b.qorm2");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
    SCOPED_TRACE(::strsignal(sig));
    const std::string out = "out" + std::to_string(sig);
    const pid_t pid = start(dir, {"unseal", "-in", in, "-out", dir.path(out), "-key", test::keyText});
    // The temporary appears once the text has been read and checked.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (const std::string& name : namesIn(dir.path())) seen = seen || name.starts_with("." + out + ".");
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(seen) << "no temporary file appeared";
    ::kill(pid, sig);
    const ChildRun r = finish(dir, pid);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"stderr"});
  }
}

// The idle program's peak memory: the banner, which loads no cipher library.
long idlePeakKiB(const TempDir& dir) { return run(dir, {}).peakKiB; }

// A container of a GiB damaged in its last byte, or in the last of its tag (its
// plaintext is then all written to the temporary first), leaves no output and
// no temporary, and the program's memory stays within 32 MiB of the idle one's.
TEST_F(Unseal, DamageAtTheEndOfAGibContainerLeavesNothingInLittleMemory) {
  const std::string in = dir.path("big");
  { std::ofstream(in, std::ios::binary); }
  std::filesystem::resize_file(in, std::size_t{576} << 20);  // sparse: read as zeros at once
  ASSERT_EQ(run(dir, {"seal", "-in", in, "-out", dir.path("big.qorm2"), "-key", test::keyText}).status, 0);
  std::filesystem::remove(in);
  const std::string container = dir.path("big.qorm2");
  const auto size = std::filesystem::file_size(container);
  ASSERT_GT(size, std::uintmax_t{1} << 30);
  [[maybe_unused]] const long boundKiB = idlePeakKiB(dir) + 32 * 1024;
  struct Damage {
    const char* name;
    std::uintmax_t at;
    std::string error;
  };
  const Damage damages[] = {
      {"the last byte", size - 1, "invalid character 'A' after object key:value pair"},
      {"the tag's last byte", size - 8,
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const char was = flip(container, d.at);
    const auto before = namesIn(dir.path());
    const ChildRun r = run(dir, {"unseal", "-in", container, "-out", dir.path("out"), "-key", test::keyText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, d.error + "\n");
    EXPECT_EQ(namesIn(dir.path()), before);
    // inspect reads the whole text as the unseal's first read does.
    const ChildRun inspected = run(dir, {"inspect", "-in", container});
    EXPECT_EQ(inspected.status, d.at == size - 1 ? 1 : 0) << inspected.err;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(r.peakKiB, boundKiB);
    EXPECT_LE(inspected.peakKiB, boundKiB);
#endif
    std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(d.at));
    f.put(was);
  }
}

// pq-unseal opens a bundle of 48 MiB as unseal opens a container, in little
// memory whatever happens: a damaged tag leaves nothing; a text whose skimmed
// ciphertext is not what it looked like (an escape, a control character past
// its first MiB) is read again through and opens, or fails with the JSON
// reader's message before the secret key file is looked at. The test holds no text while the program
// runs (see start()).
TEST_F(Unseal, PqUnsealOpensABundleInLittleMemoryAsItOpensWhole) {
  ASSERT_EQ(run(dir, {"pq-keygen", "-out", dir.path("k")}).status, 0);
  const std::string sec = dir.path("k.sec.json");
  const std::string missing = dir.path("none.sec.json");
  ASSERT_EQ(run(dir, {"pq-seal", "-in", shared().path("b"), "-pub", dir.path("k.pub.json"), "-out",
                      dir.path("b")})
                .status,
            0);
  struct Case {
    const char* name;
    void (*change)(std::string& text, std::size_t ciphertext);  // at the ciphertext's first character
    bool withKey;
    std::string error;  // empty: opens; "json": the JSON reader's message
  };
  const Case cases[] = {
      {"genuine", [](std::string&, std::size_t) {}, true, ""},
      {"a damaged tag",
       [](std::string& t, std::size_t at) {
         const std::size_t tag = t.find('"', at) - 4;
         t[tag] = t[tag] == 'A' ? 'B' : 'A';
       },
       true, "authentication failed: invalid key, passphrase, or tampered ciphertext"},
      {"an escape late in the ciphertext",
       [](std::string& t, std::size_t at) {
         char escape[8];
         std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(t[at + (8 << 20)]));
         t.replace(at + (8 << 20), 1, escape);
       },
       true, ""},
      {"a control character late in the ciphertext, no key file",
       [](std::string& t, std::size_t at) { t[at + (8 << 20)] = '\x01'; }, false, "json"},
  };
  [[maybe_unused]] const long boundKiB = idlePeakKiB(dir) + 32 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = c.error;
    {
      std::string text = dir.read("b");
      c.change(text, text.find("\"ciphertext_b64\": \"") + 19);
      if (error == "json") error = json::check(text).error().message;
      dir.write("c", text);
    }
    const auto before = namesIn(dir.path());
    const ChildRun r =
        run(dir, {"pq-unseal", "-in", dir.path("c"), "-sec", c.withKey ? sec : missing, "-out", dir.path("o")});
    if (error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(dir.read("o") == shared().read("b"));
      std::filesystem::remove(dir.path("o"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, error + "\n");
      EXPECT_EQ(namesIn(dir.path()), before);
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(r.peakKiB, boundKiB);
#endif
  }
}

// Many long "ciphertext_b64" members before the one that counts (legal JSON:
// the last one wins) cost time in proportion to the text, not to its square.
// The program's CPU time is held to three times that of a genuine container of
// about the same size: a generous ratio, on a loaded machine as on an idle one.
TEST_F(Unseal, RepeatedCiphertextMembersCostTimeInProportion) {
  const std::string in = dir.path("c");
  [[maybe_unused]] std::size_t size = 0;
  {
    std::string repeated = shared().read("a.qorm2");
    // Many members, each far shorter than what follows it: a reader that takes
    // each as long as the rest of the file pays the file's size for every one.
    const std::string junk = R"("ciphertext_b64": ")" + std::string(std::size_t{100} << 10, 'A') + "\",\n    ";
    const std::size_t at = repeated.find("\"ciphertext_b64\"");
    std::string members;
    for (int i = 0; i < 400; ++i) members += junk;
    repeated.insert(at, members);
    dir.write("c", repeated);
    size = repeated.size();
  }
  const std::string reference = shared().path("b.qorm2");
  ASSERT_NEAR(static_cast<double>(size) / static_cast<double>(std::filesystem::file_size(reference)), 1.0,
              0.1);
  const ChildRun slow = run(dir, {"unseal", "-in", in, "-out", dir.path("o"), "-key", test::keyText});
  ASSERT_EQ(slow.status, 0) << slow.err;
  EXPECT_TRUE(dir.read("o") == shared().read("a"));
  const ChildRun base = run(dir, {"unseal", "-in", reference, "-out", dir.path("o"), "-key", test::keyText});
  ASSERT_EQ(base.status, 0) << base.err;
  EXPECT_LE(slow.cpuSeconds, 3 * base.cpuSeconds + 0.05) << "reference " << base.cpuSeconds << " s";
}

// An escape at the start of the ciphertext's text (still a valid container of
// the same file) keeps the memory within 2 x input + 16 MiB, read from a file
// or from standard input, which is held whole.
TEST_F(Unseal, AnEscapeAtTheStartOfTheCiphertextKeepsTheMemoryBound) {
  const std::string in = dir.path("c");
  [[maybe_unused]] std::size_t size = 0;
  {
    std::string text = shared().read("a.qorm2");
    const std::size_t at = text.find("\"ciphertext_b64\": \"") + 19;
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[at]));
    text.replace(at, 1, escape);
    dir.write("c", text);
    size = text.size();
  }
  for (const bool fromStdin : {false, true}) {
    SCOPED_TRACE(fromStdin ? "standard input" : "a file");
    const ChildRun r = finish(dir, start(dir,
                                         {"unseal", "-in", fromStdin ? "-" : in, "-out", dir.path("o"),
                                          "-key", test::keyText},
                                         "/dev/null", fromStdin ? in : "/dev/null"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read("o") == shared().read("a"));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(r.peakKiB, static_cast<long>(2 * size / 1024) + 16 * 1024);
#endif
  }
}

// Raw line breaks in the last MiB of a large container's ciphertext (whose text
// has no "=" padding, so that its decoded size still adds up) make the text
// invalid JSON: refused with the JSON reader's message whether the container
// comes from a file, whose ciphertext is skimmed over on the first read, or
// from standard input, which is read whole.
TEST_F(Unseal, RawLineBreaksLateInTheCiphertextFailAsTheWholeTextDoes) {
  const std::string sealed = dir.path("s.qorm2");
  std::string genuine;
  for (int bucket = 256; bucket < 300; ++bucket) {
    ASSERT_EQ(run(dir, {"seal", "-in", shared().path("a"), "-out", sealed, "-key", test::keyText, "-bucket",
                        std::to_string(bucket)})
                  .status,
              0);
    genuine = dir.read("s.qorm2");
    if (genuine[genuine.rfind('"') - 1] != '=') break;
  }
  ASSERT_NE(genuine[genuine.rfind('"') - 1], '=');
  const std::size_t end = genuine.rfind('"');
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::string>> breaks;  // back from the closing quote
  };
  const Case cases[] = {
      {"one line feed", {{1000, "\n"}}},
      {"a carriage return and a line feed", {{300000, "\r\n"}}},
      {"three line feeds", {{100, "\n"}, {200000, "\n"}, {900000, "\n"}}},
  };
  const std::string in = dir.path("c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = genuine;
    for (const auto& [back, what] : c.breaks) text.insert(end - back, what);
    const std::string error = json::check(text).error().message;
    dir.write("c", text);
    text.clear();
    for (const bool fromStdin : {false, true}) {
      SCOPED_TRACE(fromStdin ? "standard input" : "a file");
      const auto before = namesIn(dir.path());
      const ChildRun r = finish(
          dir,
          start(dir, {"unseal", "-in", fromStdin ? "-" : in, "-out", dir.path("o"), "-key", test::keyText},
                "/dev/null", fromStdin ? in : "/dev/null"));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, error + "\n");
      EXPECT_EQ(namesIn(dir.path()), before);
    }
  }
}

// feedEndlessly writes "y\n" to the FIFO at path, as `yes` does, once a reader
// has opened it and until that reader is gone (or `stop` is set before one came).
void feedEndlessly(const std::string& path, const std::atomic<bool>& stop) {
  int fd = -1;
  while (fd < 0 && !stop) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO until a reader has it open
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string lines;
  for (int i = 0; i < 32768; ++i) lines += "y\n";
  while (::write(fd, lines.data(), lines.size()) > 0) {
  }
  ::close(fd);
}

// A container read from a device or a pipe that never ends is read only up to
// the first byte that cannot begin a JSON text, whose message it then gets:
// unseal, inspect and pq-unseal of /dev/zero or of `yes` end at once in little
// memory (the program's address space held to 1 GiB, in case they would not).
TEST_F(Unseal, EndlessInputsEndAtTheirFirstFaultInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  std::signal(SIGPIPE, SIG_IGN);  // the feeding thread's writes end with EPIPE
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(run(dir, {"pq-keygen", "-out", dir.path("k")}).status, 0);
  const long boundKiB = idlePeakKiB(dir) + 16 * 1024;
  const std::string zeros = json::check(std::string(1, '\0')).error().message;
  const std::string yes = json::check("y\n").error().message;
  struct Source {
    const char* name;
    std::string in;
    std::string stdinPath;
    const std::string& error;
  };
  const Source sources[] = {
      {"/dev/zero", "/dev/zero", "/dev/null", zeros},
      {"/dev/zero on standard input", "-", "/dev/zero", zeros},
      {"yes through a FIFO", fifo, "/dev/null", yes},
      {"yes on standard input", "-", fifo, yes},
  };
  for (const Source& source : sources) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"unseal", "-in", source.in, "-out", dir.path("o"), "-key", test::keyText},
          std::vector<std::string>{"inspect", "-in", source.in},
          std::vector<std::string>{"pq-unseal", "-in", source.in, "-sec", dir.path("k.sec.json"), "-out",
                                   dir.path("o")}}) {
      SCOPED_TRACE(command[0] + " of " + source.name);
      std::atomic<bool> stop{false};
      std::thread feeder;
      if (source.in == fifo || source.stdinPath == fifo)
        feeder = std::thread(feedEndlessly, fifo, std::cref(stop));
      std::vector<std::string> args = command;
      args.insert(args.begin(), QORM2_BINARY);
      test::RunOptions options;
      options.stdinPath = source.stdinPath;
      options.addressSpace = std::uint64_t{1} << 30;
      const pid_t pid = test::startProcess(args, options, "/dev/null", dir.path("stderr"));
      const ChildRun r = finish(dir, pid);
      stop = true;
      if (feeder.joinable()) feeder.join();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, source.error + "\n");
      EXPECT_LE(r.peakKiB, boundKiB);
      EXPECT_FALSE(std::filesystem::exists(dir.path("o")));
    }
  }
}

}  // namespace
}  // namespace qorm2
