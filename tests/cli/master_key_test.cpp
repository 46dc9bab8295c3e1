// Where the master key and the passphrase come from.
#include "cli/master_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

// The bytes count up from first and wrap past 255, so a shifted or reordered key cannot pass for
// the right one: keyA is 0 to 31, keyB is 100 to 131.
Bytes sequence(std::size_t n, std::uint8_t first = 0) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

const Bytes keyA = sequence(32);
const Bytes keyB = sequence(32, 100);
const std::string textA = base64Encode(keyA);  // 44 characters
const std::string textB = base64Encode(keyB);

// One row for resolveMasterKey. When key is set the call must succeed and error is not looked at;
// when it is empty the call must fail with exactly this text.
struct KeyCase {
  std::string name;
  std::string keyB64;
  // No value means no -keyfile at all, while an empty string means a file of zero bytes. The two
  // differ, since a named file shuts out -key even when it holds nothing.
  std::optional<std::string> keyFileContent;  // a key file holding this is passed as -keyfile
  std::optional<Bytes> key;                   // the accepted key, or
  std::string error;                          // the error text
};

TEST(ResolveMasterKeyTest, SourcesTrimmingAndErrors) {
  const std::string missing = "missing key: provide -key, -keyfile, --keychain, or -pass";
  // White space, Unicode kinds included, is trimmed from both ends before decoding, and the
  // decoder skips line breaks but not spaces. So a line feed after character 20 is harmless, while
  // a space after character 10 fails at byte 10. Without its padding the 43-character text fails
  // at byte 40, the start of the last group of four. A -key of spaces counts as given and decodes
  // to 0 bytes, but a key file of white space counts as missing.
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
    // An empty path stands for no key file. The rows share one file name, so each write has to
    // replace the content of the row before.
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
  // Reading the same path directly gives the expected text, so the test does not depend on how a
  // platform words its file error. textA is a good key, which shows that a failed read does not
  // fall back to it.
  Result<Bytes> direct = readFile(path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(key.error().message, direct.error().message);
  EXPECT_NE(key.error().message.find("no-such-key.txt"), std::string::npos);
}

TEST(ResolveMasterKeyTest, KeychainIsTheOnlySourceWhenAsked) {
  // No key store is reachable here (on Linux the tests' session bus address leads
  // nowhere; on Windows APPDATA names a file, so there is no store file under it):
  // -keychain fails with the key store's own error even though -key and -keyfile hold
  // good keys.
  test::TempDir dir;
  test::EnvScope appData("APPDATA", dir.write("not-a-folder", "").c_str());
  std::string keyFile = dir.write("key.txt", textB);
  Result<SecretText> store = loadKeyFromOSKeychain();
  ASSERT_FALSE(store);
  Result<SecretBytes> key = resolveMasterKey(textA, keyFile, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, store.error().message);
}

// readPassphrase with standard input held in a temporary file.
struct StdinResult {
  Result<SecretText> passphrase;
  // Taken after the call; 0 means that nothing was read from the stream.
  long stdinPosition;
  std::string err;
};

StdinResult readWithStdin(const std::string& pass, bool passStdin, const std::string& input) {
  std::FILE* in = test::scratchFile();
  std::FILE* err = test::scratchFile();
  std::fwrite(input.data(), 1, input.size(), in);
  // The stream was just written, so it must be repositioned before it can be read, and the
  // passphrase has to start at byte 0.
  std::rewind(in);
  Io io{in, stdout, err};
  Result<SecretText> passphrase = readPassphrase(pass, passStdin, io);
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
  // Input is read to its end, not just to the first line break, and then a trailing run of CR and
  // LF in any mix is cut: "a b \r\n\r\n" gives "a b " with its space. Line breaks inside stay. The
  // explicit lengths 4 and 3 keep the NUL byte, which would otherwise end the literal.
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
    EXPECT_EQ(result.passphrase->view(), c.expected);
    EXPECT_EQ(result.err, "");
    // A passphrase given as text wins over -pass-stdin, and standard input is then left untouched.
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

}  // namespace
}  // namespace qorm2
