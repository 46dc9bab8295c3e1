// Containers sealed from and opened into files a piece at a time, so that the
// memory a command needs does not grow with the file beyond the one buffer the
// format forces on an opening (the whole ciphertext is authenticated before any
// plaintext leaves it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/progress.h"
#include "container/container.h"
#include "platform/os/fileio.h"
#include "platform/os/replace.h"

namespace qorm2 {

// SealInput is a file opened for sealing, with its size and first bytes read.
// A regular file is read as the seal goes; anything else (a pipe, a device) has
// no size to put in the container's length prefix up front and is read whole now.
class SealInput {
 public:
  std::uint64_t size() const noexcept { return size_; }
  ByteView head() const noexcept { return head_.view().first(headSize_); }
  std::optional<FileId> id() { return id_; }
  // source reads the rest of the file in order. A regular file that turns out
  // shorter than its size fails with "read <path>: unexpected EOF".
  SealSource source();
  // finish checks that the file ended where its size said ("read <path>: file
  // grew while being read" otherwise) and closes it.
  [[nodiscard]] Status finish();

 private:
  friend Result<SealInput> openSealInput(const std::string& path);
  File file_;
  std::uint64_t size_ = 0;
  SecretBytes head_;  // a regular file's first bytes, or all of any other file
  std::size_t headSize_ = 0;
  std::size_t served_ = 0;  // how much of head_ Read has handed out
  bool whole_ = false;
  std::optional<FileId> id_;
};

// openSealInput opens path and reads its first bytes (all of it when it is not a
// regular file). Fails with "open <path>: ...", "stat <path>: ...", "read <path>: ...".
[[nodiscard]] Result<SealInput> openSealInput(const std::string& path);

// writeSealFile writes a prepared seal of input to outPath through a Replacement
// (mode 0600, never over the input in place) and commits it; after any failure
// nothing is left under outPath's name that was not there before, and no temporary.
// Fails with the Replacement's, the input's or the output's error.
[[nodiscard]] Status writeSealFile(PreparedSeal& seal, SealInput& input, const std::string& outPath,
                                   const ProgressFn& progress = {});

}  // namespace qorm2
