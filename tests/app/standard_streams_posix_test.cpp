// The real program started without one of its standard streams (a shell's
// "<&-", ">&-", "2>&-"), or with one that cannot take what is written: no
// file it opens may stand in for the missing stream, a passphrase is never
// read from anywhere but standard input, and what cannot be printed is a
// failure, never a silent success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/processes_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunOptions;
using test::TempDir;

// runWith runs qorm2 with args through a shell that applies `redirection`
// ("<&-", ">&-", "2>&-", "> /dev/full", ...) first; `prelude` runs before it.
ProcessResult runWith(const std::vector<std::string>& args, const std::string& redirection,
                      const std::string& stdinPath = "/dev/null", const std::string& prelude = "") {
  std::vector<std::string> argv{"/bin/sh", "-c", prelude + "exec \"$0\" \"$@\" " + redirection, QORM2_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.stdinPath = stdinPath;
  const std::string out = test::captureName("out"), err = test::captureName("err");
  return test::waitForProcess(test::startProcess(argv, options, out, err), out, err);
}

ProcessResult run(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
  RunOptions options;
  options.stdinPath = stdinPath;
  return test::runQorm2(args, options);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

class StandardStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    key = dir.write("k.key", test::keyText + "\n");
    note = dir.write("note.txt", "meet at noon\n");
    pass = dir.write("pass.txt", "tulip\n");
    sealed = dir.path("sealed.qorm2");
    locked = dir.path("locked.qorm2");
    stream = dir.path("note.qorm2s");
    ASSERT_EQ(run({"seal", "-in", note, "-out", sealed, "-keyfile", key}).status(), 0);
    ASSERT_EQ(run({"seal", "-in", note, "-out", locked, "-pass", "tulip"}).status(), 0);
    ASSERT_EQ(run({"seal-stream", "-in", note, "-out", stream, "-keyfile", key}).status(), 0);
    ASSERT_EQ(run({"pq-keygen", "-out", dir.path("pq")}).status(), 0);
    ASSERT_EQ(
        run({"pq-seal", "-in", note, "-pub", dir.path("pq.pub.json"), "-out", dir.path("pq-note.cnsa2")})
            .status(),
        0);
    const ProcessResult split = run({"split", "-keyfile", key});
    ASSERT_EQ(split.status(), 0) << split.err;
    shares = lines(split.out);
    ASSERT_EQ(shares.size(), 5u);
    dir.write("shares.txt", shares[0] + "\n" + shares[2] + "\n" + shares[4] + "\n");
  }

  // opens is true when the container at path opens with the test key (or the
  // passphrase) to the note.
  bool opens(const std::string& path, const std::vector<std::string>& how) {
    std::vector<std::string> args{fs::path(path).extension() == ".qorm2s" ? "open-stream" : "unseal", "-in",
                                  path, "-out", dir.path("check.out")};
    args.insert(args.end(), how.begin(), how.end());
    const ProcessResult r = run(args);
    const bool ok = r.status() == 0 && dir.read("check.out") == "meet at noon\n";
    fs::remove(dir.path("check.out"));
    return ok;
  }

  TempDir dir;
  std::string key, note, pass, sealed, locked, stream;
  std::vector<std::string> shares;
};

// What each stream's absence does to each command that reads a passphrase or
// shares, prints a result line or a secret, or runs workers: with standard input
// closed, only what reads it fails, with the read's reason; with standard output
// closed, every command that prints to it fails with the write's reason, after
// finishing its files; with standard error closed, everything works. Whatever
// happens, every file written is whole: no printed line ever lands in one.
TEST_F(StandardStreams, EachClosedStreamFailsOnlyWhatUsesIt) {
  const std::string readStdin = "read /dev/stdin: bad file descriptor\n";
  const std::string writeStdout = "write standard output: bad file descriptor\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdinPath;
    // The message when standard input is closed; empty: the command does not read it.
    std::string closedIn;
    // The files the command writes are whole (checked after every run that wrote them).
    std::function<bool()> filesWhole;
  };
  const std::string out = dir.path("out.qorm2"), plain = dir.path("plain.txt");
  const std::vector<std::string> withKey = {"-keyfile", key}, withPass = {"-pass", "tulip"};
  const std::vector<Case> cases = {
      {"keygen", {"keygen"}, "/dev/null", "", [] { return true; }},
      {"keygen -out",
       {"keygen", "-out", dir.path("new.key")},
       "/dev/null",
       "",
       [&] { return dir.read("new.key").size() == 45; }},
      {"seal with a key",
       {"seal", "-in", note, "-out", out, "-keyfile", key},
       "/dev/null",
       "",
       [&] { return opens(out, withKey); }},
      {"seal -pass-stdin",
       {"seal", "-in", note, "-out", out, "-pass-stdin"},
       pass,
       readStdin,
       [&] { return opens(out, withPass); }},
      {"unseal",
       {"unseal", "-in", sealed, "-out", plain, "-keyfile", key},
       "/dev/null",
       "",
       [&] { return dir.read("plain.txt") == "meet at noon\n"; }},
      {"unseal -pass-stdin",
       {"unseal", "-in", locked, "-out", plain, "-pass-stdin"},
       pass,
       readStdin,
       [&] { return dir.read("plain.txt") == "meet at noon\n"; }},
      {"inspect", {"inspect", "-in", sealed}, "/dev/null", "", [] { return true; }},
      {"seal-stream",
       {"seal-stream", "-in", note, "-out", dir.path("out.qorm2s"), "-keyfile", key},
       "/dev/null",
       "",
       [&] { return opens(dir.path("out.qorm2s"), withKey); }},
      {"open-stream",
       {"open-stream", "-in", stream, "-out", plain, "-keyfile", key},
       "/dev/null",
       "",
       [&] { return dir.read("plain.txt") == "meet at noon\n"; }},
      {"split", {"split", "-keyfile", key}, "/dev/null", "", [] { return true; }},
      {"recover", {"recover", shares[0], shares[1], shares[2]}, "/dev/null", "", [] { return true; }},
      {"recover from standard input",
       {"recover"},
       dir.path("shares.txt"),
       "read standard input: bad file descriptor\n",
       [] { return true; }},
      {"pq-keygen -out",
       {"pq-keygen", "-out", dir.path("pq2")},
       "/dev/null",
       "",
       [&] { return fs::file_size(dir.path("pq2.sec.json")) > 0; }},
      {"pq-seal",
       {"pq-seal", "-in", note, "-pub", dir.path("pq.pub.json"), "-out", dir.path("note.cnsa2")},
       "/dev/null",
       "",
       [&] {
         const ProcessResult r = run({"pq-unseal", "-in", dir.path("note.cnsa2"), "-sec",
                                      dir.path("pq.sec.json"), "-out", dir.path("check.out")});
         return r.status() == 0 && dir.read("check.out") == "meet at noon\n";
       }},
      {"pq-unseal",
       {"pq-unseal", "-in", dir.path("pq-note.cnsa2"), "-sec", dir.path("pq.sec.json"), "-out", plain},
       "/dev/null",
       "",
       [&] { return dir.read("plain.txt") == "meet at noon\n"; }},
      {"fips-status", {"fips-status"}, "/dev/null", "", [] { return true; }},
      {"selftest", {"selftest"}, "/dev/null", "", [] { return true; }},
  };
  // Nothing a command prints may be found in a file it wrote.
  const auto noPrintedText = [&] {
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      const std::string text = dir.read(fs::relative(e.path(), dir.path()).string());
      for (const char* printed :
           {"Sealed", "Unsealed", "Saved", "Format:", "bad file descriptor", "FIPS", "QRMSH1:2:"}) {
        if (text.find(printed) != std::string::npos) {
          ADD_FAILURE() << e.path() << " holds \"" << printed << "\"";
          return false;
        }
      }
    }
    return true;
  };
  for (const Case& c : cases) {
    for (const std::string closed : {"<&-", ">&-", "2>&-"}) {
      SCOPED_TRACE(c.name + " " + closed);
      for (const char* written : {"out.qorm2", "out.qorm2s", "plain.txt", "new.key", "pq2.pub.json",
                                  "pq2.sec.json", "note.cnsa2", "check.out"}) {
        fs::remove(dir.path(written));
      }
      const ProcessResult r = runWith(c.args, closed, c.stdinPath);
      if (closed == "<&-" && !c.closedIn.empty()) {
        EXPECT_EQ(r.status(), 1);
        EXPECT_EQ(r.err, c.closedIn);
        EXPECT_FALSE(fs::exists(out) || fs::exists(plain));
      } else if (closed == ">&-") {
        EXPECT_EQ(r.status(), 1);
        EXPECT_TRUE(r.err.ends_with(writeStdout)) << r.err;
        EXPECT_TRUE(c.filesWhole());
      } else {
        EXPECT_EQ(r.status(), 0) << r.err;
        if (closed != "2>&-") {
          EXPECT_FALSE(r.out.empty());
        }
        EXPECT_TRUE(c.filesWhole());
      }
      EXPECT_TRUE(noPrintedText());
    }
  }
}

// A passphrase piped in comes from standard input or nowhere: with it closed,
// the file to seal (512 bytes or less, read whole at once) must not be read as
// the passphrase's source, leaving the rest of it as the passphrase.
TEST_F(StandardStreams, ClosedInputIsNoPassphrase) {
  const std::string out = dir.path("out.qorm2");
  const ProcessResult r = runWith({"seal", "-in", note, "-out", out, "-pass-stdin"}, "<&-");
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.err, "read /dev/stdin: bad file descriptor\n");
  EXPECT_FALSE(fs::exists(out));
}

// The watcher's workers open inbox files, temporaries and outputs while lines
// are printed: with standard output closed, no [WATCH] line lands in an output
// and no source is deleted unless its output opens; with standard error closed,
// neither does a "cannot seal" warning, for files that fail beside good ones.
// Which descriptor a worker's temporary gets depends on the workers' timing: a
// few rounds each.
TEST_F(StandardStreams, WatcherNeverWritesItsLinesIntoOutputs) {
  for (const std::string closed : {">&-", "2>&-", ">&-", "2>&-", "2>&-"}) {
    SCOPED_TRACE(closed);
    fs::remove_all(dir.path("in"));
    fs::remove_all(dir.path("sealed"));
    fs::create_directories(dir.path("in"));
    fs::create_directories(dir.path("sealed"));
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
      names.push_back("f" + std::to_string(i) + ".txt");
      dir.write("in/" + names.back(), "meet at noon\n");
      // A link to nowhere fails to open: a warning for each.
      fs::create_symlink(dir.path("missing"), dir.path("in/g" + std::to_string(i) + ".txt"));
    }
    const ProcessResult r = runWith({"watch", "-dir", dir.path("in"), "-out", dir.path("sealed"), "-keyfile",
                                     key, "-once", "-remove-source"},
                                    closed);
    if (closed == ">&-") {
      EXPECT_EQ(r.status(), 1);
      EXPECT_EQ(r.err, "watch: stopped: write standard output: bad file descriptor\n");
    } else {
      EXPECT_EQ(r.status(), 0);
      EXPECT_TRUE(r.out.ends_with("WATCH_ONCE_SEALED=16\n")) << r.out;
    }
    for (const std::string& name : names) {
      const bool sourceGone = !fs::exists(dir.path("in/" + name));
      const bool outputMade = fs::exists(dir.path("sealed/" + name + ".qorm2"));
      EXPECT_EQ(sourceGone, outputMade) << name;
      if (outputMade) {
        EXPECT_TRUE(opens(dir.path("sealed/" + name + ".qorm2"), {"-keyfile", key})) << name;
      }
    }
  }
}

// Keys and shares printed into a full disk, a descriptor open only for reading
// or a closed one are lost: status 1 and one line that says why, so that a
// script that deletes the original next stops. Large output too, where the
// failed write happens before the last flush. One line, never two.
TEST_F(StandardStreams, LostOutputIsAFailure) {
  const std::vector<std::vector<std::string>> commands = {
      {"keygen"},
      {"split", "-keyfile", key},
      {"split", "-keyfile", key, "-n", "255", "-k", "200"},  // about 20 KiB
      {"recover", shares[0], shares[1], shares[2]},
      {"keygen", "-out", "-"},
      {"seal", "-in", note, "-out", "-", "-keyfile", key},
  };
  const std::pair<std::string, std::string> sinks[] = {
      {"> /dev/full", "no space left on device"},
      {"1</dev/null", "bad file descriptor"},
      {">&-", "bad file descriptor"},
  };
  for (const auto& args : commands) {
    for (const auto& [redirection, reason] : sinks) {
      SCOPED_TRACE(args[0] + " " + std::to_string(args.size()) + " " + redirection);
      const ProcessResult r = runWith(args, redirection);
      EXPECT_EQ(r.status(), 1);
      // Data sent to "-" finds its output unusable before it writes.
      const bool dataOut = args.back() == "-" || std::find(args.begin(), args.end(), "-") != args.end();
      const std::string verb = dataOut && reason == "bad file descriptor" ? "open" : "write";
      EXPECT_EQ(r.err, verb + " standard output: " + reason + "\n");
    }
  }
}

// A reader that goes away ends the command as it ends every other, with 141
// and no message, also when SIGPIPE came in ignored (the write then fails).
TEST_F(StandardStreams, ReaderGoneIsStill141WithoutAMessage) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"keygen"}, {"split", "-keyfile", key, "-n", "255", "-k", "200"}}) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);  // gone before the first byte is written
      const std::string errPath = test::captureName("err");
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(ends[1], 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(QORM2_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(121);
      }
      ::close(ends[1]);
      const ProcessResult r = test::waitForProcess(pid, test::captureName("out"), errPath);
      EXPECT_EQ(r.status(), 141) << args[0];
      EXPECT_EQ(r.err, "") << args[0];
    }
  }
}

}  // namespace
}  // namespace qorm2
