#include "cli/commands.h"

#include <string>

#include "cli/options.h"
#include "platform/bytes.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "platform/text/base64.h"
#include "platform/text/escape.h"

namespace qorm2 {

int runKeygen(CommandArgs args, Io& io) {
  OptionSet options("keygen");
  bool& keychain = options.addBool("keychain", "Store generated key in OS Keychain / DPAPI");
  std::string& out = options.addString("out", "Optional path to save base64 key (0600)");
  if (std::optional<int> status = options.parse(args, io)) return *status;

  std::string keyText;
  {
    SecretBytes key(32);
    if (Status drawn = randomFill(key); !drawn) return failWith(io, drawn.error().message);
    keyText = base64Encode(key);
    // The raw key is gone before anything is written or stored.
    key.wipe();
  }

  if (keychain) {
    Result<std::string> location = storeKeyInOSKeychain(keyText);
    if (!location) return failWith(io, location.error().message);
    writeText(io.out, "Stored 256-bit key in: " + *location + "\n");
  } else if (!out.empty()) {
    std::string content = keyText + "\n";
    if (Status written = writeFileAtomic(out, asBytes(content), 0600); !written) {
      return failWith(io, written.error().message);
    }
    // Standard error when the key itself went to standard output ("-out /dev/fd/1 >> keys").
    writeText(writesStandardOutput(out) ? io.err : io.out,
              "Saved 256-bit key to: " + escapeControls(out) + "\n");
  } else {
    writeText(io.out, keyText + "\n");
  }
  return 0;
}

}  // namespace qorm2
