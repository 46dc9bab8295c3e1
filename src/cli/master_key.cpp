#include "cli/master_key.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "platform/os/terminal.h"
#include "platform/text/base64.h"

namespace qorm2 {

namespace {

// The UTF-8 forms of Unicode white space: ASCII tab, LF, VT, FF, CR and space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. A byte-order mark is not among them.
constexpr std::array<std::string_view, 25> whiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isWhiteSpaceSeq(std::string_view seq) {
  for (std::string_view space : whiteSpace) {
    if (seq == space) return true;
  }
  return false;
}

// trimSpace removes Unicode white space from both ends of text. Each space is a
// whole UTF-8 sequence that begins with a lead byte, so matching the byte forms
// at either end finds exactly the spaces a UTF-8 decoder would see there.
std::string_view trimSpace(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (isWhiteSpaceSeq(text.substr(0, n))) {
        text.remove_prefix(n);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (isWhiteSpaceSeq(text.substr(text.size() - n))) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace

Result<SecretBytes> resolveMasterKey(const std::string& keyB64, const std::string& keyFile,
                                     bool useKeychain) {
  // One source only: a chosen source that is empty or fails never falls back to the next.
  std::string keyText;
  if (useKeychain) {
    Result<std::string> stored = loadKeyFromOSKeychain();
    if (!stored) return std::unexpected(stored.error());
    keyText = std::move(*stored);
  } else if (!keyFile.empty()) {
    Result<Bytes> content = readFile(keyFile);
    if (!content) return std::unexpected(content.error());
    keyText = std::string(trimSpace(asText(*content)));
  } else {
    keyText = keyB64;
  }
  if (keyText.empty()) return fail("missing key: provide -key, -keyfile, --keychain, or -pass");

  Result<SecretBytes> key = base64DecodeSecret(trimSpace(keyText));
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
    Result<std::string> input = readToEnd(io.in, "/dev/stdin");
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
