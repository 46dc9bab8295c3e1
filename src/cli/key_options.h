// The master-key options (-key, -keyfile, -keychain), declared once for every
// command that takes a master key.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/bytes.h"
#include "platform/os/replace.h"

namespace qorm2 {

// The option lists print the help texts as they are, and they differ between
// seal/unseal ("Base64 32-byte master key", ...) and the stream commands and the
// watcher ("Base64 32-byte key", ...).
enum class KeyOptionHelp { Container, Stream };

// KeyOptions refers to the three option values inside their OptionSet.
struct KeyOptions {
  std::string& Key;
  std::string& KeyFile;
  bool& KeyChain;

  // resolve reads the key from the one source given (resolveMasterKey's rules
  // and messages).
  [[nodiscard]] Result<SecretBytes> resolve() const;
  // keyFiles is the identity of the -keyfile file, when one is named and there:
  // what the run's outputs must never be (ReplaceOptions::Keys).
  std::vector<FileId> keyFiles() const;
};

// addKeyOptions declares -key, -keyfile and -keychain, in that order, with the
// help texts of `help`.
KeyOptions addKeyOptions(OptionSet& options, KeyOptionHelp help);

}  // namespace qorm2
