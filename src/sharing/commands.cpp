#include "sharing/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "platform/os/files.h"
#include "platform/os/terminal.h"
#include "platform/os_error.h"
#include "platform/text/base64.h"
#include "sharing/shamir.h"

namespace qorm2 {

int runSplit(CommandArgs args, Io& io) {
  OptionSet options("split", "give the secret with -key or -keyfile");
  std::string& keyB64 = options.addString("key", "Base64 secret to split");
  std::string& keyFile = options.addString("keyfile", "File holding the base64 secret to split");
  std::int64_t& totalShares = options.addInt("n", 5, "Total shares");
  std::int64_t& threshold = options.addInt("k", 3, "Threshold required to recover");
  if (auto status = options.parse(args, io)) return *status;

  // A secret on the command line can be read by every local user while the command
  // runs; -keyfile keeps it off. The file's text and the decoded secret are wiped when
  // they go out of scope, on every return.
  SecretBytes fileText;
  std::string_view text = keyB64;
  if (!keyFile.empty()) {
    // Shares that cannot be made are refused before the file is read (it may be a pipe).
    if (auto s = checkShamirParameters(totalShares, threshold); !s) return failWith(io, s.error().message);
    Result<SecretBytes> content = readKeyFile(keyFile);
    if (!content) return failWith(io, content.error().message);
    fileText = std::move(*content);
    text = asText(fileText);
  }
  Result<SecretBytes> secret = base64DecodeSecret(trimShareText(text));
  if (!secret || secret->empty()) {
    return failWith(
        io, keyFile.empty() ? "valid base64 -key is required" : "valid base64 in -keyfile is required", 2);
  }

  Result<std::vector<std::string>> shares = splitShamir(*secret, totalShares, threshold);
  if (!shares) return failWith(io, shares.error().message);
  for (const std::string& share : *shares) {
    writeText(io.out, share);
    writeText(io.out, "\n");
  }
  return 0;
}

namespace {

// Shares read from standard input: far more than 255 shares of any key anyone splits.
constexpr std::size_t shareInputLimit = 1 << 20;

// readShareLines reads standard input (at most shareInputLimit bytes) and returns
// its lines that hold more than white space, each without its line end. The text
// and every line wipe themselves: k of them give the key. Fails with
// "read standard input: <reason>" or "read standard input: more than 1048576
// bytes of shares".
Result<std::vector<SecretText>> readShareLines(std::FILE* in) {
  SecretText text;
  text.str().resize(shareInputLimit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const std::size_t n = std::fread(text.data() + got, 1, text.size() - got, in);
    got += n;
    if (n == 0) break;
  }
  if (std::ferror(in)) return fail("read standard input: " + osErrorText(errno));
  if (got > shareInputLimit) {
    return fail(fmt::format("read standard input: more than {} bytes of shares", shareInputLimit));
  }
  std::vector<SecretText> lines;
  std::string_view rest = text.view().substr(0, got);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trimShareText(line).empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

int runRecover(CommandArgs args, Io& io) {
  // Every argument is a share string, even one that starts with "-". With none,
  // and standard input not a terminal, the shares come one per line from there:
  // off the command line, where every local user can read them while this runs.
  std::vector<std::string> piped;
  const auto wipePiped = [&] {
    for (std::string& share : piped) wipeText(share);
  };
  if (args.empty() && !isTerminal(io.in)) {
    Result<std::vector<SecretText>> lines = readShareLines(io.in);
    if (!lines) return failWith(io, lines.error().message);
    piped.reserve(lines->size());
    for (const SecretText& line : *lines) piped.emplace_back(line.view());
    args = piped;
  }
  if (args.size() < 2) {
    wipePiped();
    return failWith(io, "provide at least 2 QRMSH1 share strings", 2);
  }

  Result<SecretBytes> secret = recoverShamir(args);
  wipePiped();
  if (!secret) return failWith(io, secret.error().message);
  SecretText line = base64EncodeSecret(*secret);
  line.str().push_back('\n');
  writeText(io.out, line.view());
  return 0;
}

}  // namespace qorm2
