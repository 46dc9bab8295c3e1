// Containers sealed from and opened into files a piece at a time, so that the
// memory a command needs does not grow with the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "container/container.h"
#include "container/file_kind.h"
#include "container/opening.h"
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
// outPath is never one of keys, the run's key files (ReplaceOptions::Keys).
// Fails with the Replacement's, the input's or the output's error.
[[nodiscard]] Status writeSealFile(PreparedSeal& seal, SealInput& input, const std::string& outPath,
                                   const ProgressFn& progress = {}, std::span<const FileId> keys = {});

// checkSealDestination refuses, before the input is opened, an outPath that
// writeSealFile would refuse whatever the input (checkDestination in replace.h),
// with the same message.
[[nodiscard]] Status checkSealDestination(const std::string& outPath, std::span<const FileId> keys = {});

}  // namespace qorm2

namespace qorm2 {

// ContainerText is a container text, or a bundle's around one, read from a file
// in pieces (json/piecewise.h) and checked as one JSON text: its stand-in is
// small, and the long strings it leaves out (the ciphertext's text, above all)
// are read from the file again when they are needed, through the file opened
// for the first read. A file that is not a regular one (a pipe) is held whole.
class ContainerText {
 public:
  struct State;
  explicit ContainerText(std::unique_ptr<State> state) noexcept;
  ContainerText(ContainerText&&) noexcept;
  ContainerText& operator=(ContainerText&&) noexcept;
  ~ContainerText();

  // document is the checked stand-in; records bound from it have views that
  // resolve() must see before anything reads them, but for the ciphertext's,
  // which goes to ciphertext().
  const json::Document& document() const noexcept;
  // resolve replaces a view of a left-out string by its text, read again from
  // the file; other views stay. Fails with the file's errors, or with "read
  // <path>: file changed while being read" when the text read again differs.
  [[nodiscard]] Status resolve(std::string_view& field);
  // resolveContainer resolves every field of the record but CiphertextB64.
  [[nodiscard]] Status resolveContainer(Qorm2Container& record);
  // ciphertext hands an opening the bytes a record's "ciphertext_b64" text
  // decodes to, read again from the file in pieces (decoded from the stand-in
  // when the text is short). The ContainerText must outlive its use.
  CiphertextPieces ciphertext(std::string_view ciphertextB64);
  // misread tells whether a skimmed read (readContainerText) jumped over
  // something other than the plain contents of one string: then the text is to
  // be read again whole, and nothing from this reading reported. It reads what
  // was jumped over, unless an opening has decoded all of it since.
  bool misread();
  // unchanged fails with "read <path>: file changed while being read" when the
  // file's size or time of last change is no longer what it was when read.
  [[nodiscard]] Status unchanged();
  // size is the file's size in bytes (for a pipe, what was read of it); id its
  // identity, when known.
  std::uint64_t size() const noexcept;
  // kind is what the first bytes tell (file_kind.h); head is those bytes (up to
  // kindHeadLength).
  SealedKind kind() const noexcept;
  std::string_view head() const noexcept;
  std::optional<FileId> id() const noexcept;
  // showProgress tells progress how far an opening of this text has got:
  // `done` of `all` bytes gone through after the reading (the ciphertext's
  // text, a hold's copy). The line counts the input's bytes, of its size, from
  // the first read to the end: each pass over the input takes its share of the
  // size by the bytes it goes through, and the count never goes back.
  void showProgress(const ProgressFn& progress, std::uint64_t done, std::uint64_t all);

 private:
  std::unique_ptr<State> state_;
};

// readContainerText reads path ("-": the standard input, held whole like a
// pipe) in pieces and checks it as one JSON text. Its first bytes are looked at
// first (file_kind.h): a file of another kind than `opens` (but Other) is
// refused with wrongKind()'s line. Without `opens` (inspect) every kind is
// taken, and a file that is no container or bundle (a stream file, a key file)
// is read no further: its ContainerText has only kind() and head(). Fails with "open <path>: ...",
// "read <path>: ..." or the JSON reader's message, as reading the whole text
// and parsing it would. A pipe or device is read up to the first byte that
// cannot begin or go on with a JSON text and no further, and never beyond the
// largest container text ("read <path>: more than <n> bytes: larger than any
// container"). progress, when set, hears how far the reading has got as the file's bytes, of
// its size (ContainerText::showProgress; openContainerFile goes on from there
// on the same line).
// With skim, a large container's ciphertext text, which its opening reads again
// anyway, may be jumped over, from its first MiB to the quote the file's last
// bytes show closing it: the caller must then ask misread() before it reports
// anything, or acts on what it read (a prompt), or else read the text again.
[[nodiscard]] Result<ContainerText> readContainerText(
    const std::string& path, const ProgressFn& progress = {}, bool skim = false,
    std::optional<SealedKind> opens = SealedKind::Container);

// largestContainerText is the longest text a container, or a bundle around one,
// can have: the inner record's 32-bit length bounds the framed payload to 4 +
// 4294967295 bytes, padded to a whole bucket, and the text holds that and the
// tag as base64, with a MiB to spare for the header's fields, a bundle's
// members, white space and buckets of up to half a MiB. (Only a text held
// whole, read from a pipe, is held to it.)
inline constexpr std::uint64_t largestContainerText =
    ((std::uint64_t{1} << 32) + 4096 + 16 + 2) / 3 * 4 + (std::uint64_t{1} << 20);

// openContainerFile opens a container record read from `text` under masterKey
// and writes the file's bytes to outPath through a Replacement (mode 0600, never
// over the input in place, never to a terminal, "-" the standard output), in
// memory that does not grow with the file. The plaintext goes to the
// replacement's private temporary file as it is decrypted (beside the
// destination, or its hold where the destination is written in place), and
// reaches the destination only by the commit, once everything is checked. The
// errors come as from unsealQorm2 and then the output's, or "read <path>: file
// changed while being read" for a file that changed between the reads; after
// any failure nothing is left under outPath's name that was not there before,
// and no temporary. outPath is never one of keys (ReplaceOptions::Keys).
[[nodiscard]] Result<Qorm2OpenedFile> openContainerFile(ContainerText& text, const Qorm2Container& record,
                                                        ByteView masterKey, const std::string& outPath,
                                                        const ProgressFn& progress = {},
                                                        std::span<const FileId> keys = {});

// checkOpenDestination refuses, before the container is read, an outPath that
// openContainerFile would refuse whatever the container (a terminal, a missing
// folder, a directory: checkDestination in replace.h), with the same message.
[[nodiscard]] Status checkOpenDestination(const std::string& outPath, std::span<const FileId> keys = {});

}  // namespace qorm2
