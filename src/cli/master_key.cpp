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
    Result<SecretBytes> content = readFileSecret(keyFile);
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
Status readHiddenLine(std::FILE* in, std::string& line) {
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

Result<std::string> readPassphrase(const std::string& passFlag, bool passStdin, Io& io) {
  if (!passFlag.empty()) return passFlag;
  if (passStdin) {
    // Typed at a terminal (ended with the end-of-input key), the passphrase is not echoed.
    Result<std::string> input = std::unexpected(Error{});
    auto readAll = [&]() -> Status {
      input = readToEnd(io.in, "/dev/stdin");
      return {};
    };
    if (isTerminal(io.in)) {
      if (Status s = withTerminalEchoOff(io.in, readAll); !s) return std::unexpected(s.error());
    } else {
      (void)readAll();
    }
    if (!input) return std::unexpected(input.error());
    std::string& text = *input;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return std::move(text);
  }
  if (!isTerminal(io.in)) return fail("passphrase required");

  writeText(io.err, "Enter passphrase: ");
  std::fflush(io.err);
  std::string line;
  Status read = withTerminalNoEcho(io.in, [&] { return readHiddenLine(io.in, line); });
  writeText(io.err, "\n");
  std::fflush(io.err);
  if (!read) return std::unexpected(read.error());
  return line;
}

}  // namespace qorm2
