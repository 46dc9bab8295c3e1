#include "sharing/commands.h"

#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "platform/os/files.h"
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

int runRecover(CommandArgs args, Io& io) {
  // Every argument is a share string, even one that starts with "-".
  if (args.size() < 2) return failWith(io, "provide at least 2 QRMSH1 share strings", 2);

  Result<SecretBytes> secret = recoverShamir(args);
  if (!secret) return failWith(io, secret.error().message);
  writeText(io.out, base64Encode(*secret));
  writeText(io.out, "\n");
  return 0;
}

}  // namespace qorm2
