// Containers sealed from and opened into files a piece at a time, so that the
// memory a command needs does not grow with the file beyond the one buffer the
// format forces on an opening (the whole ciphertext is authenticated before any
// plaintext leaves it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "container/container.h"
#include "platform/os/fileio.h"
#include "platform/os/replace.h"

namespace qorm2 {

// SealInput is a file opened for sealing, with its size and first bytes read.
// A regular file is read as the seal goes; anything else (a pipe, a device, the
// standard input) has no size to put in the container's length prefix up front
// and is read whole now, in memory that wipes itself, but never beyond one byte
// more than the largest plaintext a container holds: its size then fails the
// seal with the container's own "file too large" message.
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
  Status readWhole(File& file);
  File file_;
  std::uint64_t size_ = 0;
  SecretBytes head_;  // a regular file's first bytes, or the first piece of any other file
  std::size_t headSize_ = 0;
  std::vector<SecretBytes> more_;  // the other pieces of a file read whole
  std::size_t next_ = 0;           // the piece being served: 0 for head_, i for more_[i - 1]
  std::size_t served_ = 0;         // how much of that piece source() has handed out
  bool whole_ = false;
  std::optional<FileId> id_;
};

// openSealInput opens path ("-": the standard input) and reads its first bytes
// (all of it when it is not a regular file, or is the standard input). Fails
// with "open <path>: ...", "stat <path>: ...", "read <path>: ...".
[[nodiscard]] Result<SealInput> openSealInput(const std::string& path);

// writeSealFile writes a prepared seal of input to outPath through a Replacement
// (mode 0600, never over the input in place) and commits it; after any failure
// nothing is left under outPath's name that was not there before, and no temporary.
// Fails with the Replacement's, the input's or the output's error.
[[nodiscard]] Status writeSealFile(PreparedSeal& seal, SealInput& input, const std::string& outPath,
                                   const ProgressFn& progress = {});

}  // namespace qorm2

namespace qorm2 {

// ContainerText is a container text, or a bundle's around one, read from a file
// in pieces (json/piecewise.h): its stand-in is small, and the one long string a
// container has, "ciphertext_b64", is base64-decoded as it passes, straight into
// the buffer that opening decrypts in place. Memory: that buffer, about three
// quarters of the file. Other long strings are read from the file again when a
// record binds them (resolve), so any valid text reads as it would whole.
class ContainerText {
 public:
  struct State;
  explicit ContainerText(std::unique_ptr<State> state) noexcept;
  ContainerText(ContainerText&&) noexcept;
  ContainerText& operator=(ContainerText&&) noexcept;
  ~ContainerText();

  // document is the checked stand-in; records bound from it have views that
  // resolve() must see before anything reads them, but for "ciphertext_b64",
  // which goes to decoder().
  const json::Document& document() const noexcept;
  // resolve replaces a view of a left-out string by its text, read again from
  // the file; other views stay. Fails with the file's errors, or with "read
  // <path>: file changed while being read" when the text read again differs.
  [[nodiscard]] Status resolve(std::string_view& field);
  // resolveContainer resolves every field of the record but CiphertextB64.
  [[nodiscard]] Status resolveContainer(Qorm2Container& record);
  // decoder decodes the record's ciphertext text: the bytes decoded as it passed
  // when the view is that string's, else the text decoded (read again first when
  // it was left out).
  CiphertextDecoder decoder();
  // size is the file's size in bytes.
  std::uint64_t size() const noexcept;

 private:
  std::unique_ptr<State> state_;
};

// readContainerText reads path ("-": the standard input, held whole like a
// pipe) in pieces and checks it as one JSON text. Fails
// with "open <path>: ...", "read <path>: ..." or the JSON reader's message, as
// reading the whole text and parsing it would. progress, when set, hears the
// bytes read, of the file's size plus the size its plaintext will about have
// (writeOpenedFile goes on from there).
[[nodiscard]] Result<ContainerText> readContainerText(const std::string& path,
                                                      const ProgressFn& progress = {});

// writeOpenedFile decodes an opened payload's "data_b64" into outPath in pieces
// through a Replacement (mode 0600, never over the input in place, never to a
// terminal, "-" the standard output). The errors
// come as if the data were decoded whole before the output was begun: a decoding
// error wins over the output's, and nothing is left under outPath's name, nor a
// temporary, after any failure; an output written in place (a device, a FIFO)
// is written only once the whole text is known to decode. Returns the bytes written.
[[nodiscard]] Result<std::uint64_t> writeOpenedFile(const Qorm2Payload& opened, const std::string& outPath,
                                                    std::optional<FileId> input,
                                                    const ProgressFn& progress = {},
                                                    std::uint64_t progressDone = 0);

// openedSize is how many bytes the payload's data decodes to, if it decodes.
std::uint64_t openedSize(const Qorm2Payload& opened) noexcept;

}  // namespace qorm2
