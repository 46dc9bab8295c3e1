// Where the master key and the passphrase come from.
#include "cli/master_key.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

Bytes sequence(std::size_t n, std::uint8_t first = 0) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

const Bytes keyA = sequence(32);
const Bytes keyB = sequence(32, 100);
const std::string textA = base64Encode(keyA);  // 44 characters
const std::string textB = base64Encode(keyB);

struct KeyCase {
  std::string name;
  std::string keyB64;
  std::optional<std::string> keyFileContent;  // a key file holding this is passed as -keyfile
  std::optional<Bytes> key;                   // the accepted key, or
  std::string error;                          // the error text
};

TEST(ResolveMasterKeyTest, SourcesTrimmingAndErrors) {
  const std::string missing = "missing key: provide -key, -keyfile, --keychain, or -pass";
  const std::vector<KeyCase> cases = {
      {"key as given", textA, std::nullopt, keyA, ""},
      {"key with spaces around", "  \t" + textA + " \r\n", std::nullopt, keyA, ""},
      {"key with Unicode spaces around", "\xE3\x80\x80\xC2\xA0" + textA + "\xE2\x80\xA8\xC2\x85\xE2\x81\x9F",
       std::nullopt, keyA, ""},
      {"key text broken by a line feed", textA.substr(0, 20) + "\n" + textA.substr(20), std::nullopt, keyA,
       ""},
      {"empty key", "", std::nullopt, std::nullopt, missing},
      {"key of spaces only", "   ", std::nullopt, std::nullopt, "master key must decode to 32 bytes (got 0)"},
      {"16-byte key", base64Encode(sequence(16)), std::nullopt, std::nullopt,
       "master key must decode to 32 bytes (got 16)"},
      {"33-byte key", base64Encode(sequence(33)), std::nullopt, std::nullopt,
       "master key must decode to 32 bytes (got 33)"},
      {"43 characters without padding", textA.substr(0, 43), std::nullopt, std::nullopt,
       "invalid base64 key: illegal base64 data at input byte 40"},
      {"space inside the key", textA.substr(0, 10) + " " + textA.substr(10), std::nullopt, std::nullopt,
       "invalid base64 key: illegal base64 data at input byte 10"},
      {"zero-width space is not white space", "\xE2\x80\x8B" + textA, std::nullopt, std::nullopt,
       "invalid base64 key: illegal base64 data at input byte 0"},
      {"key file with CRLF", "", textA + "\r\n", keyA, ""},
      {"key file with leading spaces", "", "    " + textA, keyA, ""},
      {"key file broken over two lines", "", textA.substr(0, 22) + "\r\n" + textA.substr(22) + "\n", keyA,
       ""},
      {"key file with NEL and hair space around", "", "\xC2\x85" + textA + "\xE2\x80\x8A", keyA, ""},
      {"key file with a byte-order mark", "", "\xEF\xBB\xBF" + textA + "\n", std::nullopt,
       "invalid base64 key: illegal base64 data at input byte 0"},
      {"key file wins over key", textA, textB + "\n", keyB, ""},
      {"white-space key file does not fall back to key", textA, " \r\n\t\n", std::nullopt, missing},
      {"empty key file does not fall back to key", textA, "", std::nullopt, missing},
  };
  test::TempDir dir;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string keyFile = c.keyFileContent ? dir.write("key.txt", *c.keyFileContent) : "";
    Result<SecretBytes> key = resolveMasterKey(c.keyB64, keyFile, false);
    if (c.key) {
      ASSERT_TRUE(key) << key.error().message;
      EXPECT_EQ(Bytes(key->begin(), key->end()), *c.key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message, c.error);
    }
  }
}

TEST(ResolveMasterKeyTest, UnreadableKeyFileErrorPassesUnchanged) {
  test::TempDir dir;
  std::string path = dir.path("no-such-key.txt");
  Result<SecretBytes> key = resolveMasterKey(textA, path, false);
  ASSERT_FALSE(key);
  Result<Bytes> direct = readFile(path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(key.error().message, direct.error().message);
  EXPECT_NE(key.error().message.find("no-such-key.txt"), std::string::npos);
}

TEST(ResolveMasterKeyTest, KeychainIsTheOnlySourceWhenAsked) {
  // No key store is reachable here (on Linux the tests' session bus address leads
  // nowhere): -keychain fails with the key store's own error even though -key and
  // -keyfile hold good keys.
  test::TempDir dir;
  std::string keyFile = dir.write("key.txt", textB);
  Result<std::string> store = loadKeyFromOSKeychain();
  ASSERT_FALSE(store);
  Result<SecretBytes> key = resolveMasterKey(textA, keyFile, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, store.error().message);
}

// readPassphrase with standard input held in a temporary file.
struct StdinResult {
  Result<std::string> passphrase;
  long stdinPosition;
  std::string err;
};

StdinResult readWithStdin(const std::string& pass, bool passStdin, const std::string& input) {
  std::FILE* in = test::scratchFile();
  std::FILE* err = test::scratchFile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  Io io{in, stdout, err};
  Result<std::string> passphrase = readPassphrase(pass, passStdin, io);
  long position = std::ftell(in);
  std::fflush(err);
  StdinResult result{std::move(passphrase), position, test::slurp(err)};
  std::fclose(in);
  std::fclose(err);
  return result;
}

TEST(ReadPassphraseTest, PassAndPassStdin) {
  struct Case {
    std::string pass;
    bool passStdin;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" pass word ", false, "ignored", " pass word "},
      {"p", true, "standard input is not read", "p"},
      {"", true, "a b \r\n\r\n", "a b "},
      {"", true, "x\ny\n", "x\ny"},
      {"", true, "\n", ""},
      {"", true, "", ""},
      {"", true, "\r\n\n\r\r", ""},
      {"", true, "  lead\tand trail  \n", "  lead\tand trail  "},
      {"", true, std::string("\xff\0z\r", 4), std::string("\xff\0z", 3)},
      {"", true, "no line break", "no line break"},
      {"", true, std::string(200000, 'q') + "\n", std::string(200000, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    StdinResult result = readWithStdin(c.pass, c.passStdin, c.input);
    ASSERT_TRUE(result.passphrase) << result.passphrase.error().message;
    EXPECT_EQ(*result.passphrase, c.expected);
    EXPECT_EQ(result.err, "");
    if (!c.pass.empty()) {
      EXPECT_EQ(result.stdinPosition, 0);
    }
  }
}

TEST(ReadPassphraseTest, NonTerminalStdinWithoutSourceIsRefused) {
  StdinResult result = readWithStdin("", false, "secret\n");
  ASSERT_FALSE(result.passphrase);
  EXPECT_EQ(result.passphrase.error().message, "passphrase required");
  EXPECT_EQ(result.err, "");  // no prompt
  EXPECT_EQ(result.stdinPosition, 0);
}

#ifndef _WIN32
// Processes, terminals and FIFOs below are POSIX; the Windows build checks those through
// qorm2.exe under wine (scripts/test-windows.sh).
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
    Result<std::string> passphrase = readPassphrase("", false, io);
    typist.join();
    ASSERT_TRUE(passphrase) << passphrase.error().message;
    EXPECT_EQ(*passphrase, c.expected);
    std::fflush(err);
    EXPECT_EQ(test::slurp(err), "Enter passphrase: \n");
    std::fclose(err);
    EXPECT_EQ(terminal.shown(), "");  // nothing echoed
    const termios after = terminal.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// -pass-stdin at a terminal: all lines up to the end-of-input key, nothing echoed, no prompt.
TEST(ReadPassphraseTest, PassStdinAtTerminalReadsWithoutEcho) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  const termios before = terminal.mode();
  std::FILE* err = test::scratchFile();
  Io io{terminal.slave(), stdout, err};
  std::thread typist([&] { terminal.type("two words\nsecond line\n\x04"); });
  Result<std::string> passphrase = readPassphrase("", true, io);
  typist.join();
  ASSERT_TRUE(passphrase) << passphrase.error().message;
  EXPECT_EQ(*passphrase, "two words\nsecond line");
  std::fflush(err);
  EXPECT_EQ(test::slurp(err), "");
  std::fclose(err);
  EXPECT_EQ(terminal.shown(), "");
  const termios after = terminal.mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}
#endif

}  // namespace
}  // namespace qorm2
