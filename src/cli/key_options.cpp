#include "cli/key_options.h"

#include "cli/master_key.h"

namespace qorm2 {

Result<SecretBytes> KeyOptions::resolve() const { return resolveMasterKey(Key, KeyFile, KeyChain); }

// Named but not used (with -keychain or a passphrase), it is still a key not to lose.
std::vector<FileId> KeyOptions::keyFiles() const { return existingFileIds(KeyFile); }

KeyOptions addKeyOptions(OptionSet& options, KeyOptionHelp help) {
  const bool container = help == KeyOptionHelp::Container;
  // A braced list is evaluated left to right: the options are declared in this order.
  return {options.addString("key", container ? "Base64 32-byte master key" : "Base64 32-byte key"),
          options.addString("keyfile", container ? "Path to base64 key file" : "Key file"),
          options.addBool("keychain", container ? "Load key from OS Keychain / DPAPI" : "Use OS Keychain")};
}

}  // namespace qorm2
