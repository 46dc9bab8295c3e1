#include "cli/commands.h"

#include <string>

#include "cli/key_files.h"
#include "cli/options.h"
#include "platform/bytes.h"
#include "platform/crypto/random.h"
#include "platform/os/keystore.h"
#include "platform/os/replace.h"
#include "platform/text/base64.h"
#include "platform/text/escape.h"

namespace qorm2 {

int runKeygen(CommandArgs args, Io& io) {
  OptionSet options("keygen", "save the key with -out <file>");
  bool& keychain = options.addBool("keychain", "Store generated key in OS Keychain / DPAPI");
  std::string& out = options.addString("out", "Optional path to save base64 key (0600)");
  if (std::optional<int> status = options.parse(args, io)) return *status;

  // The key's text, then a line feed: the key file's content and the printed line.
  SecretText keyLine;
  {
    SecretBytes key(32);
    if (Status drawn = randomFill(key); !drawn) return failWith(io, drawn.error().message);
    keyLine = base64EncodeSecret(key);
    // The raw key is gone before anything is written or stored.
    key.wipe();
  }
  keyLine.str().push_back('\n');  // within the text's first buffer: nothing is copied
  const std::string_view keyText = keyLine.view().substr(0, keyLine.size() - 1);

  if (keychain) {
    Result<std::string> location = storeKeyInOSKeychain(keyText);
    if (!location) return failWith(io, location.error().message);
    writeText(io.out, "Stored 256-bit key in: " + *location + "\n");
  } else if (!out.empty()) {
    const NewKeyFile file{out, asBytes(keyLine.view()), 0600};
    if (Status written = saveNewKeyFiles({&file, 1}); !written) return failWith(io, written.error().message);
    // Standard error when the key itself went to standard output ("-out /dev/fd/1 >> keys").
    writeText(writesStandardOutput(out) ? io.err : io.out,
              "Saved 256-bit key to: " + escapeControls(out) + "\n");
  } else {
    writeText(io.out, keyLine.view());
  }
  return 0;
}

}  // namespace qorm2
