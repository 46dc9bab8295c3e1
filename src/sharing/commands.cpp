#include "sharing/commands.h"

#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/text/base64.h"
#include "sharing/shamir.h"

namespace qorm2 {

int runSplit(CommandArgs args, Io& io) {
  OptionSet options("split");
  std::string& keyB64 = options.addString("key", "Base64 secret to split");
  std::int64_t& totalShares = options.addInt("n", 5, "Total shares");
  std::int64_t& threshold = options.addInt("k", 3, "Threshold required to recover");
  if (auto status = options.parse(args, io)) return *status;

  // The decoded secret is wiped when it goes out of scope, on every return.
  Result<SecretBytes> secret = base64DecodeSecret(trimShareText(keyB64));
  if (!secret || secret->empty()) return failWith(io, "valid base64 -key is required", 2);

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
