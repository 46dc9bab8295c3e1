// Saving new key files: a key file is never replaced, and a key pair is saved
// whole or not at all.
#pragma once

#include <span>
#include <string>

#include "platform/bytes.h"

namespace qorm2 {

struct NewKeyFile {
  std::string Path;
  ByteView Content;
  unsigned Mode = 0600;
};

// saveNewKeyFiles writes each file under a name that no file holds: the check and
// the write are one step (the content lands by a rename that never replaces), so
// no key saved by anyone in between is lost. It fails with "refusing to replace
// the existing key <path>: move it away first" for the first name that is taken,
// or with the file system's error; then none of the files is left behind (those
// already in place are removed again), and an existing file is never touched.
// Files are committed in the order given: put the one that makes the set usable
// (a public key) last.
[[nodiscard]] Status saveNewKeyFiles(std::span<const NewKeyFile> files);

}  // namespace qorm2
