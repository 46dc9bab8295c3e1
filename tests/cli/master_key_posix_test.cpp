// Reading the passphrase from a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/master_key.h"
#include "support/cli_run.h"

namespace qorm2 {
namespace {

// A pseudo-terminal standing in for the user's terminal.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave >= 0) slave_ = ::fdopen(slave, "r");
  }
  ~PseudoTerminal() {
    if (slave_) std::fclose(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ != nullptr; }
  std::FILE* slave() const { return slave_; }
  termios mode() const {
    termios t{};
    ::tcgetattr(::fileno(slave_), &t);
    return t;
  }
  // type waits until echo is off on the terminal (the reader is ready), then types text.
  void type(const std::string& text) const {
    for (int i = 0; i < 5000 && (mode().c_lflag & ECHO); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // shown is whatever the terminal has written back to the user (echo).
  std::string shown() const {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int master_ = -1;
  std::FILE* slave_ = nullptr;
};

TEST(ReadPassphraseTest, TerminalPromptReadsWithoutEcho) {
  struct Case {
    std::string typed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ab\x08"
       "c\r",
       "ac"},
      {"ab\x7f\r", "a"},                   // DEL, what the backspace key sends on POSIX terminals
      {"\x08\x08x\r", "x"},                // backspace on an empty line does nothing
      {"a\nb\r", "ab"},                    // LF is ignored
      {"\r", ""},                          // Enter alone: an empty passphrase
      {"p\xc3\xa4ss \r", "p\xc3\xa4ss "},  // UTF-8 and spaces kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    const termios before = terminal.mode();
    std::FILE* err = test::scratchFile();
    Io io{terminal.slave(), stdout, err};
    std::thread typist([&] { terminal.type(c.typed); });
    Result<SecretText> passphrase = readPassphrase("", false, io);
    typist.join();
    ASSERT_TRUE(passphrase) << passphrase.error().message;
    EXPECT_EQ(passphrase->view(), c.expected);
    std::fflush(err);
    EXPECT_EQ(test::slurp(err), "Enter passphrase: \n");
    std::fclose(err);
    EXPECT_EQ(terminal.shown(), "");  // nothing echoed
    const termios after = terminal.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// At a terminal, -pass-stdin asks like the prompt; to seal, the passphrase is asked
// twice and a mismatch refused. Both lines are read in one spell without echo.
TEST(ReadPassphraseTest, TerminalAsksOnceOrTwice) {
  struct Case {
    bool passStdin;
    PassphraseEntry entry;
    std::string typed;
    std::string result;  // the passphrase, or the error's text
    bool ok;
    std::string prompts;
  };
  const std::string once = "Enter passphrase: \n", twice = "Enter passphrase: \nConfirm passphrase: \n";
  const std::vector<Case> cases = {
      {true, PassphraseEntry::Once, "two words\r", "two words", true, once},
      {true, PassphraseEntry::Confirmed, "two words\rtwo words\r", "two words", true, twice},
      {false, PassphraseEntry::Confirmed, "ab\x7f\x7fxy\rxy\r", "xy", true, twice},  // each line edited alone
      {true, PassphraseEntry::Confirmed, "two words\rtwo wodrs\r", "passphrases do not match", false, twice},
      {true, PassphraseEntry::Confirmed, "\r\r", "", true, twice},  // empty twice: an empty passphrase
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    const termios before = terminal.mode();
    std::FILE* err = test::scratchFile();
    Io io{terminal.slave(), stdout, err};
    std::thread typist([&] { terminal.type(c.typed); });
    Result<SecretText> passphrase = readPassphrase("", c.passStdin, io, c.entry);
    typist.join();
    ASSERT_EQ(passphrase.has_value(), c.ok);
    EXPECT_EQ(c.ok ? std::string(passphrase->view()) : passphrase.error().message, c.result);
    std::fflush(err);
    EXPECT_EQ(test::slurp(err), c.prompts);
    std::fclose(err);
    EXPECT_EQ(terminal.shown(), "");
    const termios after = terminal.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
}

}  // namespace
}  // namespace qorm2
