// Where the real program's outputs go and where its inputs come from, the way
// people use them from a shell: "-" for the standard streams, redirections
// that append, pipes (also ones that close early), a terminal, a file-size
// limit, names at the file system's limit and inputs that never end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/processes_posix.h"
#include "support/pty_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::keyText;
using test::ProcessResult;
using test::RunOptions;
using test::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// matches compares text with want, where every "<n>" in want stands for one or
// more decimal digits (sizes and times that vary from run to run).
bool matches(std::string_view text, std::string_view want) {
  for (;;) {
    const std::size_t at = want.find("<n>");
    if (at == std::string_view::npos) return text == want;
    if (text.substr(0, at) != want.substr(0, at)) return false;
    text.remove_prefix(at);
    want.remove_prefix(at + 3);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return false;
    text.remove_prefix(digits);
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// Files every test here starts from, made by the program itself: a short text
// and its container, a larger binary file and its stream (four chunks of 64 KiB
// at most) and its bundle, and a key pair. Scripts run in that directory with $Q
// the program and $K the key; TMPDIR is a folder of its own that must stay empty.
class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("plain.txt", plain);
    dir.write("big.bin", big);
    fs::create_directory(dir.path("tmp"));
    ASSERT_EQ(shell("$Q seal -in plain.txt -out c.qorm2 -key $K").exitCode, 0);
    ASSERT_EQ(shell("$Q seal-stream -in big.bin -out s.qorm2s -chunk 65536 -key $K").exitCode, 0);
    ASSERT_EQ(shell("$Q pq-keygen -out r").exitCode, 0);
    ASSERT_EQ(shell("$Q pq-seal -in plain.txt -pub r.pub.json -out b.cnsa2.qorm2").exitCode, 0);
  }

  // shell runs a bash script in the directory; stdout and stderr are captured.
  ProcessResult shell(const std::string& script, const RunOptions& options = {}) const {
    const std::string full = "cd '" + dir.path() + "' || exit 99; export TMPDIR='" + dir.path("tmp") +
                             "' Q='" + QORM2_BINARY + "' K='" + keyText + "'; " + script;
    const std::string out = test::captureName("sh-out"), err = test::captureName("sh-err");
    return test::waitForProcess(test::startProcess({"/bin/bash", "-c", full}, options, out, err), out, err);
  }

  TempDir dir;
  const std::string plain = "secret plaintext\n";
  const std::string big = pattern(200000);
};

// A file that reached the program as its open standard output is written
// through that descriptor: appended to under ">>", never truncated, its mode
// untouched, and the result line goes to standard error.
TEST_F(Outputs, InheritedStandardStreamIsWrittenThroughNotReplaced) {
  struct Case {
    std::string script;
    std::string err;
    std::function<bool(const std::string&)> appended;
  };
  auto is = [](std::string want) { return [want](const std::string& got) { return got == want; }; };
  const Case cases[] = {
      {"$Q unseal -in c.qorm2 -out /dev/stdout -key $K >> log",
       "Unsealed c.qorm2 -> /dev/stdout (orig_filename=plain.txt, 17 bytes)\n", is(plain)},
      {"$Q unseal -in c.qorm2 -out log -key $K >> log",
       "Unsealed c.qorm2 -> log (orig_filename=plain.txt, 17 bytes)\n", is(plain)},
      {"$Q pq-unseal -in b.cnsa2.qorm2 -sec r.sec.json -out /proc/self/fd/1 >> log",
       "PQ-Unsealed b.cnsa2.qorm2 -> /proc/self/fd/1 (orig_filename=plain.txt)\n", is(plain)},
      {"$Q open-stream -in s.qorm2s -out /dev/fd/1 -key $K >> log",
       "Unsealed stream s.qorm2s -> /dev/fd/1 (orig_filename=big.bin, 4 chunks, 200000 bytes)\n", is(big)},
      {"$Q keygen -out /dev/fd/1 >> log", "Saved 256-bit key to: /dev/fd/1\n",
       [](const std::string& got) { return got.size() == 45 && got.back() == '\n'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string before = "an earlier line\n";
    dir.write("log", before);
    ASSERT_EQ(::chmod(dir.path("log").c_str(), 0644), 0);
    ProcessResult r = shell(c.script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    const std::string log = dir.read("log");
    EXPECT_TRUE(log.starts_with(before)) << log.substr(0, 100);
    EXPECT_TRUE(c.appended(log.substr(std::min(before.size(), log.size()))));
    struct stat st {};
    ASSERT_EQ(::stat(dir.path("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// "-in -" and "-out -" through real pipes, and the result line on standard
// error whenever standard output carries the data (also when -out names it).
TEST_F(Outputs, StandardStreamsThroughPipes) {
  struct Case {
    std::string script;
    std::string data;  // what reaches the file "out"
    std::string out;   // the script's standard output
    std::string err;   // the script's standard error ("<n>": a number)
  };
  const Case cases[] = {
      {"$Q seal -in - -out - -key $K < plain.txt | $Q unseal -in - -out - -key $K > out", plain, "",
       "Sealed - -> - (<n> bytes)\nUnsealed - -> - (orig_filename=-, 17 bytes)\n"},
      {"cat big.bin | $Q seal-stream -in - -out - -chunk 65536 -key $K | $Q open-stream -in - -out - -key $K "
       "| cat > out",
       big, "",
       "Stream-sealed - -> - (4 chunks, 200000 bytes)\n"
       "Unsealed stream - -> - (orig_filename=-, 4 chunks, 200000 bytes)\n"},
      {"$Q pq-seal -in - -pub r.pub.json -out - < big.bin | $Q pq-unseal -in - -sec r.sec.json -out - > out",
       big, "", "PQ-Sealed - -> - (X25519 + ML-KEM-1024)\nPQ-Unsealed - -> - (orig_filename=-)\n"},
      // Data to a file: the result line stays on standard output.
      {"$Q seal -in - -out c2 -key $K < big.bin && $Q unseal -in c2 -out - -key $K > out", big,
       "Sealed - -> c2 (",  // the rest is the size
       "Unsealed c2 -> - (orig_filename=-, 200000 bytes)\n"},
      {"$Q seal -in plain.txt -out /dev/stdout -key $K > c3 && $Q unseal -in c3 -out /dev/fd/1 -key $K | cat "
       "> out",
       plain, "",
       "Sealed plain.txt -> /dev/stdout (<n> bytes)\nUnsealed c3 -> /dev/fd/1 (orig_filename=plain.txt, 17 "
       "bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(dir.path("out"));
    ProcessResult r = shell(c.script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(dir.read("out") == c.data);
    EXPECT_TRUE(r.out.starts_with(c.out) && (c.out.empty() ? r.out.empty() : r.out.ends_with(" bytes)\n")))
        << r.out;
    EXPECT_TRUE(matches(r.err, c.err)) << r.err;
    EXPECT_TRUE(entries(dir.path("tmp")).empty());
  }
}

TEST_F(Outputs, StandardStreamUsageErrors) {
  struct Case {
    std::string script;
    std::string err;
  };
  const std::string outRequired = "-out is required with -in -\n";
  const std::string bothStdin = "-in - and -pass-stdin both read standard input\n";
  const Case cases[] = {
      {"$Q seal -in - -key $K < plain.txt", outRequired},
      {"$Q seal-stream -in - -key $K < plain.txt", outRequired},
      {"$Q pq-seal -in - -pub r.pub.json < plain.txt", outRequired},
      {"$Q seal -in - -out x -pass-stdin < plain.txt", bothStdin},
      {"$Q unseal -in - -out x -pass-stdin < c.qorm2", bothStdin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = shell(c.script);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir.path("-.qorm2")));
  EXPECT_FALSE(fs::exists(dir.path("x")));
}

// Plaintext of a stream reaches a pipe only once the final frame has been
// authenticated: a damaged stream gives nothing at all, and the temporary
// that held the plaintext is gone.
TEST_F(Outputs, OpenStreamToAPipeReleasesNothingUnauthenticated) {
  const std::string stream = dir.read("s.qorm2s");
  std::string lastByte = stream, cut = stream.substr(0, stream.size() - 3392 - 16 - 5),
              trailing = stream + "x";
  lastByte.back() ^= 1;
  struct Case {
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {lastByte, "chunk authentication tag failed\n"},
      {cut, "missing final stream sentinel (truncated stream)\n"},
      {trailing, "unexpected trailing bytes after final chunk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    dir.write("bad.qorm2s", c.input);
    ProcessResult r = shell("$Q open-stream -in - -out - -key $K < bad.qorm2s | cat > out");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.read("out"), "");
    EXPECT_TRUE(entries(dir.path("tmp")).empty());
    // The same into a FIFO with a reader at its end, and into /dev/null.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    // (Opening the FIFO at the end frees the reader if nothing opened it; the
    // time limit only matters if that came too early.)
    r = shell(
        "timeout 20 cat fifo > out & $Q open-stream -in bad.qorm2s -out fifo -key $K; status=$?; "
        "exec 3<>fifo 3>&-; wait; exit $status");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.read("out"), "");
    fs::remove(dir.path("fifo"));
    EXPECT_EQ(shell("$Q open-stream -in bad.qorm2s -out /dev/null -key $K").err, c.err);
  }
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ProcessResult r = shell(
      "timeout 20 cat fifo > out & $Q open-stream -in s.qorm2s -out fifo -key $K; status=$?; wait; exit "
      "$status");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(dir.read("out") == big);
  EXPECT_TRUE(entries(dir.path("tmp")).empty());
}

// A terminal is not a destination for binary data or plaintext from a sender;
// the sealed container, which is plain text, may be shown.
TEST_F(Outputs, TerminalAsDestinationOfDataIsRefused) {
  const std::string refused = "it is a terminal (redirect it to a file or a pipe)\n";
  struct Case {
    std::vector<std::string> args;  // "<pty>" stands for the terminal's own path
    std::string err;                // empty: allowed
  };
  const Case cases[] = {
      {{"unseal", "-in", "c.qorm2", "-out", "-", "-key", keyText},
       "refusing to write standard output: " + refused},
      {{"pq-unseal", "-in", "b.cnsa2.qorm2", "-sec", "r.sec.json", "-out", "-"},
       "refusing to write standard output: " + refused},
      {{"open-stream", "-in", "s.qorm2s", "-out", "-", "-key", keyText},
       "refusing to write standard output: " + refused},
      {{"seal-stream", "-in", "plain.txt", "-out", "-", "-key", keyText},
       "refusing to write standard output: " + refused},
      {{"unseal", "-in", "c.qorm2", "-out", "<pty>", "-key", keyText}, "refusing to write <pty>: " + refused},
      {{"seal", "-in", "plain.txt", "-out", "-", "-key", keyText}, ""},
  };
  for (const Case& c : cases) {
    test::Pty pty = test::openPty();
    ASSERT_GE(pty.master, 0);
    const std::string ptsName = ::ptsname(pty.master);
    std::vector<std::string> args = c.args;
    std::string trace;
    for (std::string& a : args) {
      if (a == "<pty>") a = ptsName;
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    std::string want = c.err;
    if (auto at = want.find("<pty>"); at != std::string::npos) want.replace(at, 5, ptsName);
    const std::string errPath = dir.path("err");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (::chdir(dir.path().c_str()) != 0 || err < 0) ::_exit(120);
      ::dup2(pty.slave, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(QORM2_BINARY)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    // Drained while the child runs, so that a full terminal never holds it up.
    ::close(pty.slave);
    std::string shown;
    std::thread reader([&] { shown = test::drain(pty.master); });
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, 0);
    reader.join();
    ASSERT_EQ(waited, pid);
    const std::string err = dir.read("err");
    if (want.empty()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
      EXPECT_TRUE(shown.starts_with("{")) << shown.substr(0, 100);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(err, want);
      EXPECT_EQ(shown, "");
    }
  }
  EXPECT_TRUE(entries(dir.path("tmp")).empty());
}

// A reader that goes away ends the command as the shell expects (status 141,
// as after SIGPIPE), with no temporary left behind.
TEST_F(Outputs, PipeThatClosesEndsTheCommandCleanly) {
  dir.write("large.bin", pattern(2 << 20));
  ASSERT_EQ(shell("$Q seal-stream -in large.bin -out large.qorm2s -key $K && "
                  "$Q seal -in large.bin -out large.qorm2 -key $K")
                .exitCode,
            0);
  const std::vector<std::string> before = entries(dir.path());
  for (const char* command :
       {"$Q seal-stream -in large.bin -out - -key $K", "$Q open-stream -in large.qorm2s -out - -key $K",
        "$Q unseal -in large.qorm2 -out - -key $K", "$Q seal -in large.bin -out - -key $K"}) {
    SCOPED_TRACE(command);
    ProcessResult r = shell(std::string(command) + " | head -c 1 > /dev/null; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.exitCode, 141) << r.err;
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_TRUE(entries(dir.path("tmp")).empty());
  }
}

// Under a file-size limit ("ulimit -f") a write fails with the system's
// "file too large" instead of the signal ending the process: status 1, one
// line, no temporary, the destination untouched.
TEST_F(Outputs, FileSizeLimitIsAnErrorNotASignal) {
  dir.write("large.bin", pattern(1 << 20));
  ASSERT_EQ(shell("$Q seal-stream -in large.bin -out large.qorm2s -key $K && "
                  "$Q seal -in large.bin -out large.qorm2 -key $K")
                .exitCode,
            0);
  dir.write("dest", "old");
  const std::vector<std::string> before = entries(dir.path());
  struct Case {
    std::string script;
    std::string err;  // "<n>": a number
  };
  const Case cases[] = {
      {"$Q seal -in large.bin -out dest -key $K", "write dest: file too large\n"},
      {"$Q unseal -in large.qorm2 -out dest -key $K", "write dest: file too large\n"},
      {"$Q seal-stream -in large.bin -out dest -key $K", "write dest.part_<n>: file too large\n"},
      {"$Q open-stream -in large.qorm2s -out dest -key $K", "write dest.part_<n>: file too large\n"},
      {"$Q open-stream -in large.qorm2s -out - -key $K | cat > /dev/null; exit ${PIPESTATUS[0]}",
       "write temporary file in " + dir.path("tmp") + ": file too large\n"},
  };
  RunOptions limited;
  limited.fileSize = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = shell(c.script, limited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(matches(r.err, c.err)) << r.err;
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_EQ(dir.read("dest"), "old");
    EXPECT_TRUE(entries(dir.path("tmp")).empty());
  }
}

// Every name the file system takes works as an output; the temporary's name is
// the one that gets shortened.
TEST_F(Outputs, NamesAtTheFileSystemLimit) {
  const std::string n229(229, 'n'), n240(240, 'o'), n255(255, 'p');
  std::string accented;
  while (accented.size() + 2 <= 255) accented += "\xc3\xa9";  // 127 times "é": 254 bytes
  dir.write(n229, big);
  struct Case {
    std::string script;
    std::string output;
    std::string data;  // empty: a sealed file, not compared
  };
  const Case cases[] = {
      {"$Q seal-stream -in " + n229 + " -key $K", n229 + ".qorm2s", ""},
      {"$Q open-stream -in s.qorm2s -out " + n240 + " -key $K", n240, big},
      {"$Q open-stream -in s.qorm2s -out " + n255 + " -key $K", n255, big},
      {"$Q open-stream -in s.qorm2s -out " + accented + " -key $K", accented, big},
      {"$Q seal-stream -in big.bin -out " + n255 + " -key $K", n255, ""},
      {"$Q seal -in plain.txt -out " + n255 + " -key $K", n255, ""},
      {"$Q unseal -in c.qorm2 -out " + accented + " -key $K", accented, plain},
  };
  const std::vector<std::string> before = entries(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 60));
    ProcessResult r = shell(c.script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir.path(c.output)));
    if (!c.data.empty()) {
      EXPECT_TRUE(dir.read(c.output) == c.data);
    }
    fs::remove(dir.path(c.output));
    EXPECT_EQ(entries(dir.path()), before);
  }

  // The watcher's stream path (files over 16 MiB) through the same object.
  fs::create_directory(dir.path("inbox"));
  dir.write("inbox/" + n240, pattern((16 << 20) + 1));
  ProcessResult r = shell("$Q watch -dir inbox -out sealed -once -key $K");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("WATCH_ONCE_SEALED=1\n")) << r.out;
  EXPECT_EQ(entries(dir.path("sealed")), std::vector<std::string>{n240 + ".qorm2s"});
}

// A FIFO, a device or standard input has no size: it is read up to the largest
// plaintext a container can hold, and then the container's own size error ends
// the seal with nothing written.
TEST_F(Outputs, InputWithoutEndStopsAtTheLargestContainer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "reads 3 GiB; the address-space limit that keeps a regression from exhausting the machine "
                  "cannot be combined with AddressSanitizer's shadow memory";
#else
  RunOptions limited;
  limited.addressSpace = rlim_t{6} << 30;
  // (Standard input takes the same path: one case of 3 GiB is enough.)
  ProcessResult r = shell("$Q seal -in /dev/zero -out o -key $K", limited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      matches(r.err, "file too large for a QORM2 container: inner record of <n> bytes exceeds 4294967295\n"))
      << r.err;
  EXPECT_EQ(entries(dir.path()).size(), 8u);  // nothing but the files every test starts from
#endif
}

}  // namespace
}  // namespace qorm2
