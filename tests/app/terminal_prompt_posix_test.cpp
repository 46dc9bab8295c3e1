// Passphrases typed at a terminal, through the real program on a pseudo-terminal:
// sealing asks twice and refuses a mismatch, opening asks once, nothing typed is
// shown, and a signal at any prompt ends the prompt's line before the status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pty_posix.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace qorm2
