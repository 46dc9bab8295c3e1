// The one way every output file is written: a Replacement owns a temporary file
// beside the destination and renames it over the destination on commit(), or
// writes through the destination itself where that is the only way (devices,
// FIFOs, the process's own standard streams, a directory that takes no new
// file). Destinations in shared directories are guarded like the kernel's
// protected_symlinks / protected_fifos / protected_regular rules, whatever the
// system's settings say.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/os/fileio.h"

namespace qorm2 {

// FileId is the identity of a file on its system: device and inode on POSIX,
// volume serial number and file index on Windows. Hard links share it.
struct FileId {
  std::uint64_t Device = 0;
  std::uint64_t Index = 0;
  bool operator==(const FileId&) const = default;
};

// fileIdOf / fileIdOfPath query the identity of an open file or of the file a
// path leads to (links followed); std::nullopt when it cannot be queried.
std::optional<FileId> fileIdOf(File& file);
std::optional<FileId> fileIdOfPath(const std::string& path);

enum class TempNaming {
  Hidden,      // ".<name>.<16 hex digits>" beside the destination
  PartSuffix,  // "<name>.part_<nanoseconds since the epoch>" beside the destination
};

enum class CommitPolicy {
  ReplaceExisting,  // the rename replaces whatever file holds the name
  NeverReplace,     // the commit fails with "file exists" when the name is taken
};

struct ReplaceOptions {
  unsigned Mode = 0600;  // exactly this mode, whatever the umask, replaced or written in place
  TempNaming Naming = TempNaming::Hidden;
  CommitPolicy Policy = CommitPolicy::ReplaceExisting;
  // The output only ever appears by the rename: a destination that is not a
  // regular file is refused with "refusing to write <path>: not a regular file",
  // and a directory that takes no new file fails instead of being written
  // through (for plaintext that must not be released before it is verified).
  bool TemporaryOnly = false;
  // The file being read: writing it in place would destroy it before it is
  // read, so that fails with "refusing to overwrite the input <path>".
  std::optional<FileId> Input;
};

// Replacement is one output being written. Its file() is where the bytes go;
// commit() makes them visible under the destination name; destroying an
// uncommitted Replacement removes its temporary file (and so does an
// interrupting SIGINT, SIGTERM or SIGHUP, or a console close on Windows).
//
// beginReplacement fails, with nothing created and nothing truncated, with:
//  - "open <path>: <reason>" (missing directory, a directory at the name, ...);
//    with PartSuffix naming, a failure to create the temporary file names it;
//  - "refusing to follow symlink <link>: owned by another user in a shared
//    directory" for a link in a sticky world-writable directory that belongs
//    to neither the caller nor the directory's owner;
//  - "refusing to write <path>: owned by another user in a shared directory"
//    for an existing regular file or FIFO there with such an owner;
//  - "refusing to write <path>: not a regular file" (TemporaryOnly);
//  - "refusing to overwrite the input <path>" (Input, written in place);
//  - "chmod <path>: <reason>" when a file written in place cannot take Mode.
// commit() fails with "write/sync/close <shown>: ...", "chmod <path>: ..." or
// "rename <temp> <path>: <reason>" ("file exists" under NeverReplace); the
// temporary file is gone after any failure.
class Replacement {
 public:
  struct State;
  explicit Replacement(std::unique_ptr<State> state) noexcept;
  Replacement(Replacement&&) noexcept;
  Replacement& operator=(Replacement&&) noexcept;
  ~Replacement();

  File& file() noexcept;
  // inPlace is true when the destination itself is being written.
  bool inPlace() const noexcept;
  [[nodiscard]] Status commit();

 private:
  std::unique_ptr<State> state_;
};

[[nodiscard]] Result<Replacement> beginReplacement(const std::string& path, const ReplaceOptions& options);

}  // namespace qorm2
