// Passphrases typed at a terminal, through the real program on a pseudo-terminal:
// sealing asks twice and refuses a mismatch, opening asks once, nothing typed is
// shown, a signal at any prompt ends the prompt's line before the status, and a
// stop from the keyboard in a shell with job control leaves the prompt as it
// was. Also data typed at the terminal: one end-of-input key ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TerminalChild;

constexpr std::string_view enter = "Enter passphrase: ";
constexpr std::string_view confirm = "Confirm passphrase: ";

// One exchange at a prompt: wait for `prompt`, then type `typed` (or send `signal`).
struct Step {
  std::string_view prompt;
  std::string typed;
  int signal = 0;
};

struct Outcome {
  int status = -1;
  std::string shown;
  bool echoRestored = false;
};

Outcome runAtTerminal(std::vector<std::string> args, const std::vector<Step>& steps) {
  args.insert(args.begin(), QORM2_BINARY);
  TerminalChild child;
  test::startOnTerminal(child, args);
  EXPECT_GT(child.pid, 0);
  std::size_t from = 0;
  for (const Step& step : steps) {
    if (!child.waitForPrompt(step.prompt, from)) {
      ADD_FAILURE() << "no prompt \"" << step.prompt << "\" with echo off; shown: " << child.shown;
      break;
    }
    from = child.shown.find(step.prompt, from) + step.prompt.size();
    if (step.signal != 0) {
      ::kill(child.pid, step.signal);
    } else {
      child.type(step.typed);
    }
  }
  Outcome run;
  run.status = child.finish();
  run.shown = child.shown;
  run.echoRestored = !child.echoOff();
  return run;
}

class TerminalPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    plain = dir.write("note.txt", "meet at noon\n");
    sealed = dir.path("note.qorm2");
  }
  TempDir dir;
  std::string plain, sealed;
};

TEST_F(TerminalPrompt, SealAsksTwiceAndOpenAsksOnce) {
  Outcome seal = runAtTerminal({"seal", "-in", plain, "-out", sealed, "-pass-stdin"},
                               {{enter, "tulip\r"}, {confirm, "tulip\r"}});
  ASSERT_TRUE(WIFEXITED(seal.status) && WEXITSTATUS(seal.status) == 0) << seal.shown;
  EXPECT_TRUE(seal.shown.starts_with("Enter passphrase: \r\nConfirm passphrase: \r\n")) << seal.shown;
  EXPECT_NE(seal.shown.find("Sealed "), std::string::npos) << seal.shown;
  EXPECT_EQ(seal.shown.find("tulip"), std::string::npos) << seal.shown;

  // Opened at the terminal (asked once) and with the passphrase given outright.
  for (const std::vector<std::string>& how : {std::vector<std::string>{"-pass-stdin"}, {}}) {
    const std::string out = dir.path("opened" + std::to_string(how.size()));
    std::vector<std::string> args = {"unseal", "-in", sealed, "-out", out};
    args.insert(args.end(), how.begin(), how.end());
    Outcome open = runAtTerminal(args, {{enter, "tulip\r"}});
    EXPECT_TRUE(WIFEXITED(open.status) && WEXITSTATUS(open.status) == 0) << open.shown;
    EXPECT_TRUE(open.shown.starts_with("Enter passphrase: \r\n")) << open.shown;
    EXPECT_NE(open.shown.find("Unsealed "), std::string::npos) << open.shown;
    EXPECT_EQ(open.shown.find("Confirm"), std::string::npos);
    EXPECT_EQ(dir.read(fs::path(out).filename().string()), "meet at noon\n");
  }
}

TEST_F(TerminalPrompt, SealRefusesAMismatch) {
  Outcome seal = runAtTerminal({"seal", "-in", plain, "-out", sealed, "-pass-stdin"},
                               {{enter, "tulip\r"}, {confirm, "tulp\r"}});
  EXPECT_TRUE(WIFEXITED(seal.status) && WEXITSTATUS(seal.status) == 1) << seal.shown;
  EXPECT_EQ(seal.shown, "Enter passphrase: \r\nConfirm passphrase: \r\npassphrases do not match\r\n");
  EXPECT_FALSE(fs::exists(sealed));
  EXPECT_TRUE(seal.echoRestored);
}

// Ctrl+C typed, or TERM or HUP sent, at either prompt: the prompt's line is ended,
// the terminal echoes again, the status is 128 + the signal and nothing is written.
TEST_F(TerminalPrompt, SignalAtAPromptEndsItsLine) {
  ASSERT_EQ(runAtTerminal({"seal", "-in", plain, "-out", sealed, "-pass", "tulip"}, {}).status, 0);

  const std::string out = dir.path("opened");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    int signal;
    std::string shownEnd;
  };
  const std::vector<Case> cases = {
      {"Ctrl+C at the confirmation",
       {"seal", "-in", plain, "-out", dir.path("again.qorm2"), "-pass-stdin"},
       {{enter, "tulip\r"}, {confirm, "\x03"}},
       SIGINT,
       "Enter passphrase: \r\nConfirm passphrase: \r\n"},
      {"TERM at the first seal prompt",
       {"seal", "-in", plain, "-out", dir.path("again.qorm2"), "-pass-stdin"},
       {{enter, "", SIGTERM}},
       SIGTERM,
       "Enter passphrase: \r\n"},
      {"Ctrl+C at the open prompt",
       {"unseal", "-in", sealed, "-out", out},
       {{enter, "\x03"}},
       SIGINT,
       "Enter passphrase: \r\n"},
      {"HUP at the open prompt",
       {"unseal", "-in", sealed, "-out", out, "-pass-stdin"},
       {{enter, "", SIGHUP}},
       SIGHUP,
       "Enter passphrase: \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = runAtTerminal(c.args, c.steps);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + c.signal) << run.status;
    EXPECT_EQ(run.shown, c.shownEnd);
    EXPECT_TRUE(run.echoRestored);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir.path("again.qorm2")));
  }
}

// waitUntil polls done (reading what the terminal shows) for at most 20 s.
template <class Done>
bool waitUntil(TerminalChild& child, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    child.readShown();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Ctrl+Z at either prompt in a shell with job control, then "fg": while stopped
// the shell has its echoing terminal back; continued, the prompt reads on
// without echo where it stopped, and Enter still ends the line. The shell reads
// its commands without line editing, so echo is off only while the program has
// it off.
TEST_F(TerminalPrompt, StopAndContinueAtAPromptKeepsItSilent) {
  TerminalChild shell;
  test::startOnTerminal(shell, {"/usr/bin/env", "PS1=$ ", "HISTFILE=/dev/null", "/bin/bash", "--norc",
                                "--noprofile", "--noediting", "-i"});
  ASSERT_GT(shell.pid, 0);
  ASSERT_TRUE(waitUntil(shell, [&] { return shell.shown.find("$ ") != std::string::npos; })) << shell.shown;
  shell.type(std::string(QORM2_BINARY) + " seal -in " + plain + " -out " + sealed + " -pass-stdin\n");
  std::size_t from = 0;
  for (const auto& [prompt, before, after] :
       {std::tuple{enter, "tu", "lip\r"}, std::tuple{confirm, "tul", "ip\r"}}) {
    SCOPED_TRACE(prompt);
    ASSERT_TRUE(shell.waitForPrompt(prompt, from)) << shell.shown;
    from = shell.shown.find(prompt, from) + prompt.size();
    shell.type(before);
    // The stop key throws away what is typed but not yet read, as a terminal does:
    // give the typing time to reach the terminal, and the program time to read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(waitUntil(shell, [&] {
      int unread = -1;
      return ::ioctl(shell.slave, FIONREAD, &unread) == 0 && unread == 0;
    }));
    shell.type("\x1a");  // Ctrl+Z
    ASSERT_TRUE(waitUntil(shell, [&] { return shell.shown.find("Stopped", from) != std::string::npos; }))
        << shell.shown;
    EXPECT_FALSE(shell.echoOff()) << "stopped with the terminal silent";
    from = shell.shown.find("Stopped", from);
    shell.type("fg\n");
    ASSERT_TRUE(waitUntil(shell, [&] { return shell.echoOff(); }))
        << "continued with echo on: " << shell.shown;
    shell.type(after);
  }
  ASSERT_TRUE(waitUntil(shell, [&] { return shell.shown.find("Sealed ", from) != std::string::npos; }))
      << shell.shown;
  shell.type("exit\n");
  shell.finish();
  EXPECT_EQ(shell.shown.find("lip"), std::string::npos) << shell.shown;
  EXPECT_EQ(shell.shown.find("ip\r"), std::string::npos) << shell.shown;
  const std::string out = dir.path("opened");
  Outcome open = runAtTerminal({"unseal", "-in", sealed, "-out", out, "-pass", "tulip"}, {});
  EXPECT_TRUE(WIFEXITED(open.status) && WEXITSTATUS(open.status) == 0) << open.shown;
  EXPECT_EQ(dir.read("opened"), "meet at noon\n");
}

// Data typed at the terminal ("-in -") ends at the first end-of-input key, for
// the stream as for the container: the stream's readers used to read on after
// it, waiting for a second one.
TEST_F(TerminalPrompt, OneEndOfInputKeyEndsTypedData) {
  const std::string key = dir.write("k.key", test::keyText + "\n");
  struct Case {
    std::string seal, open, out;
  };
  const Case cases[] = {
      {"seal-stream", "open-stream", dir.path("typed.qorm2s")},
      {"seal", "unseal", dir.path("typed.qorm2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seal);
    TerminalChild child;
    test::startOnTerminal(child, {QORM2_BINARY, c.seal, "-in", "-", "-out", c.out, "-keyfile", key});
    ASSERT_GT(child.pid, 0);
    child.type("first line\nsecond");
    child.type("\x04");  // ends "second" without a line feed
    child.type("\x04");  // the end of input, once
    const int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << child.shown;
    Outcome open = runAtTerminal({c.open, "-in", c.out, "-out", dir.path("typed.txt"), "-keyfile", key}, {});
    EXPECT_TRUE(WIFEXITED(open.status) && WEXITSTATUS(open.status) == 0) << open.shown;
    EXPECT_EQ(dir.read("typed.txt"), "first line\nsecond");
    fs::remove(dir.path("typed.txt"));
  }
}

}  // namespace
}  // namespace qorm2
