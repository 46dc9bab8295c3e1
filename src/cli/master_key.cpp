#include "cli/master_key.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "platform/os/terminal.h"
#include "platform/text/base64.h"
#include "platform/text/space.h"

namespace qorm2 {

Result<SecretBytes> resolveMasterKey(const std::string& keyB64, const std::string& keyFile,
                                     bool useKeychain) {
  // One source only: a chosen source that is empty or fails never falls back to the next.
  // The key store's text and the key file's bytes stay in buffers that wipe themselves.
  SecretText stored;
  SecretBytes fileContent;
  std::string_view keyText;
  if (useKeychain) {
    Result<SecretText> loaded = loadKeyFromOSKeychain();
    if (!loaded) return std::unexpected(loaded.error());
    stored = std::move(*loaded);
    keyText = stored.view();
  } else if (!keyFile.empty()) {
    Result<SecretBytes> content = readKeyFile(keyFile);
    if (!content) return std::unexpected(content.error());
    fileContent = std::move(*content);
    keyText = trimUnicodeSpace(asText(fileContent));
  } else {
    keyText = keyB64;
  }
  if (keyText.empty()) return fail("missing key: provide -key, -keyfile, --keychain, or -pass");

  Result<SecretBytes> key = base64DecodeSecret(trimUnicodeSpace(keyText));
  if (!key) return std::unexpected(wrap("invalid base64 key", key.error()));
  if (key->size() != masterKeySize) {
    std::size_t got = key->size();
    key->wipe();
    return fail(fmt::format("master key must decode to 32 bytes (got {})", got));
  }
  return key;
}

namespace {

// readHiddenLine reads one line at the terminal: backspace (0x08, or DEL 0x7f,
// which POSIX terminals send for the backspace key) drops the last byte, LF is
// ignored, CR ends the line, and the end of input ends it after at least one
// byte or fails with "EOF" before any.
Status readHiddenLine(std::FILE* in, SecretText::String& line) {
  for (;;) {
    Result<std::optional<std::uint8_t>> next = readTerminalByte(in);
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      if (line.empty()) return fail("EOF");
      return {};
    }
    std::uint8_t byte = **next;
    if (byte == 0x08 || byte == 0x7F) {
      if (!line.empty()) line.pop_back();
    } else if (byte == '\r') {
      return {};
    } else if (byte != '\n') {
      line.push_back(static_cast<char>(byte));
    }
  }
}

}  // namespace

Result<SecretText> readPassphrase(const std::string& passFlag, bool passStdin, Io& io,
                                  PassphraseEntry entry) {
  if (!passFlag.empty()) return SecretText(passFlag);
  const bool terminal = isTerminal(io.in);
  if (passStdin && !terminal) {
    // A passphrase is typed or pasted: an endless input stops at a bound far above any.
    Result<SecretText> input = readSecretToEnd(io.in, "/dev/stdin", passphraseLimit);
    if (!input) return std::unexpected(input.error());
    SecretText::String& text = input->str();
    if (text.size() > passphraseLimit) return fail("read /dev/stdin: longer than 1 MiB, too long for a passphrase");
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return std::move(*input);
  }
  // At a terminal -pass-stdin asks as the prompt does: silent input ended by the
  // end-of-input key left people guessing, and a typo went unnoticed.
  if (!terminal) return fail("passphrase required");

  auto endLine = [&] {
    writeText(io.err, "\n");
    std::fflush(io.err);
  };
  writeText(io.err, "Enter passphrase: ");
  std::fflush(io.err);
  // Both lines grow in text that wipes every buffer it outgrows, and itself.
  SecretText first, second;
  bool lineEnded = false;
  // Both lines in one spell without echo; an interrupt at either prompt ends its line.
  Status read = withTerminalNoEcho(io.in, io.err, [&]() -> Status {
    Status status = readHiddenLine(io.in, first.str());
    endLine();
    lineEnded = true;
    if (!status || entry == PassphraseEntry::Once) return status;
    writeText(io.err, "Confirm passphrase: ");
    std::fflush(io.err);
    status = readHiddenLine(io.in, second.str());
    endLine();
    return status;
  });
  if (!lineEnded) endLine();
  if (!read) return std::unexpected(read.error());
  if (entry == PassphraseEntry::Confirmed && first.view() != second.view())
    return fail("passphrases do not match");
  return first;
}

}  // namespace qorm2
