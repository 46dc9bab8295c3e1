// The one way every output file is written: a Replacement owns a temporary file
// beside the destination and renames it over the destination on commit(), or
// writes through the destination itself where that is the only way (devices,
// FIFOs, the process's own standard streams, a directory that takes no new
// file). "-" is the standard output. Destinations in shared directories are
// guarded like the kernel's protected_symlinks / protected_fifos /
// protected_regular rules, whatever the system's settings say, for every link
// met on the way to the destination, in its directory part as at its last element.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/os/fileio.h"

namespace qorm2 {

class Directory;  // directory.h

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

// existingFileIds is the identity of the file at path as a list (for
// ReplaceOptions::Keys): empty when path is empty or leads nowhere.
inline std::vector<FileId> existingFileIds(const std::string& path) {
  if (path.empty()) return {};
  if (auto id = fileIdOfPath(path)) return {*id};
  return {};
}

enum class TempNaming {
  Hidden,      // ".<name>.<16 hex digits>" beside the destination
  PartSuffix,  // "<name>.part_<nanoseconds since the epoch>" beside the destination
};

enum class CommitPolicy {
  ReplaceExisting,  // the rename replaces whatever file holds the name
  NeverReplace,     // the commit fails with "file exists" when the name is taken
};

// writesStandardOutput tells whether writing path puts bytes on the process's
// standard output: "-", a name of descriptor 1 (/dev/stdout, /dev/fd/1), or a
// path to the same file, pipe or device. Commands then print their result line
// on standard error, so that the data and the line never mix. Cannot fail.
bool writesStandardOutput(const std::string& path);

struct ReplaceOptions {
  unsigned Mode = 0600;  // exactly this mode, whatever the umask, replaced or written in place
  TempNaming Naming = TempNaming::Hidden;
  CommitPolicy Policy = CommitPolicy::ReplaceExisting;
  // The output only ever appears by the rename: a destination that is not a
  // regular file is refused with "refusing to write <path>: not a regular file",
  // and a directory that takes no new file fails instead of being written
  // through (for plaintext that must not be released before it is verified).
  bool TemporaryOnly = false;
  // The destination sees no byte before commit(): where it is written in place
  // (a device, a FIFO, a pipe, a standard stream, a file in a directory that
  // takes no new file), the bytes wait in a private temporary file (mode 0600,
  // without a name, so nothing of it outlives the process however it ends) in
  // $TMPDIR or /tmp, and are copied through on commit(). For plaintext that
  // must not be released before it is verified. TemporaryOnly wins over it.
  bool HoldUntilCommit = false;
  // A terminal as the destination is refused: binary data garbles it, and
  // plaintext from a sender could drive it.
  bool RefuseTerminal = false;
  // The file being read: writing it in place would destroy it before it is
  // read, so that fails with "refusing to overwrite the input <path>".
  std::optional<FileId> Input;
  // The run's key files (a master key file, a public or secret key file): a
  // destination that is one of them, reached through whatever name or link,
  // fails with "refusing to write <path>: it is the run's key file", whether it
  // would be replaced or written in place. Sealing a key under itself loses it
  // and everything ever sealed under it.
  std::vector<FileId> Keys;
  // Under NeverReplace, the whole message when the name is taken, at begin or
  // by the commit's rename (empty: the "file exists" messages below).
  std::string TakenMessage;
};

// Replacement is one output being written. Its file() is where the bytes go;
// commit() makes them visible under the destination name; destroying an
// uncommitted Replacement removes its temporary file (and so does an
// interrupting SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU or SIGPIPE, or a
// console close on Windows). The temporary's name is shortened where the
// destination's name leaves it no room, never the destination's.
//
// A destination that names a descriptor the process holds ("-", /dev/stdout,
// /dev/fd/N, /proc/self/fd/N) or a regular file that is its open standard
// output or error ("-out log >> log") is written through that descriptor:
// where it stands and as it was opened (appending under O_APPEND), never
// truncated, its mode untouched. In messages "-" is "standard output".
//
// beginReplacement fails, with nothing created and nothing truncated, with:
//  - "open <path>: <reason>" (missing directory, a directory at the name, a
//    closed descriptor, ...); with PartSuffix naming, a failure to create the
//    temporary file names it;
//  - "refusing to follow symlink <link>: owned by another user in a shared
//    directory" for a link anywhere on the path, in a sticky world-writable
//    directory, that belongs to neither the caller nor the directory's owner;
//  - "refusing to write <path>: owned by another user in a shared directory"
//    for an existing regular file or FIFO there with such an owner;
//  - "refusing to write <path>: not a regular file" (TemporaryOnly; also a
//    directory under HoldUntilCommit);
//  - "refusing to write <path>: it is a terminal (redirect it to a file or a
//    pipe)" (RefuseTerminal);
//  - "refusing to overwrite the input <path>" (Input, written in place);
//  - "refusing to write <path>: it is the run's key file" (Keys);
//  - "chmod <path>: <reason>" when a file written in place cannot take Mode;
//  - "open <path>: file exists" for an existing regular file under NeverReplace
//    (or TakenMessage);
//  - "open temporary file in <dir>: <reason>" when a hold cannot be made.
// commit() fails with "write/sync/close <shown>: ...", "chmod <path>: ...",
// "rename <temp> <path>: <reason>" ("file exists", or TakenMessage, under
// NeverReplace), or for a hold "read temporary file in <dir>: ..." / "write
// <path>: ..."; the temporary file is gone after any failure. Writes to a hold
// fail with "write temporary file in <dir>: <reason>".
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
  // released, when set, hears how many bytes a hold has copied through so far
  // (a slow reader of a FIFO or pipe may take a while over them).
  [[nodiscard]] Status commit(const std::function<void(std::uint64_t released)>& released = {});

 private:
  std::unique_ptr<State> state_;
};

[[nodiscard]] Result<Replacement> beginReplacement(const std::string& path, const ReplaceOptions& options);

// refuseKeyDestination is beginReplacement's Keys check on its own, for a
// command to make before it reads anything (a large input, a passphrase): it
// fails with "refusing to write <path>: it is the run's key file" when path,
// links followed ("-" and descriptor names as the files they stand for), is one
// of keys. A path that does not exist passes.
[[nodiscard]] Status refuseKeyDestination(const std::string& path, std::span<const FileId> keys);

// openKeyInput opens a file that a run takes its keys from (a master key file,
// a public or secret key file) for reading. Another user could otherwise hand
// the run a key of their choosing, so on POSIX systems, before anything is
// opened, every link on the way is judged by the shared-directory rule above,
// and the file itself, whatever it is (a regular file, a FIFO, a device), must
// belong to the caller, to root or to its directory's owner when that directory
// is writable by every user. A descriptor name ("/dev/stdin", "/dev/fd/N", as
// from "<(command)") is opened as it is. Fails with "open <path>: <reason>",
// "refusing to follow symlink <link>: owned by another user in a shared
// directory", or "refusing to read <path>: owned by another user (<name>, uid
// <n>) in a directory every user can write". On Windows, which has no such
// shared directories, it is openForRead.
[[nodiscard]] Result<File> openKeyInput(const std::string& path);

// beginReplacementAt is beginReplacement of the entry `name` of an open
// directory (directory.h): the temporary file, the rename and a file written
// in place are all made in that directory, wherever its path leads meanwhile.
// A symbolic link at name is never followed: under NeverReplace it is a taken
// name, otherwise the commit replaces the link. Messages name dir's path
// joined with name; the failures are those of beginReplacement. On Windows,
// where the open directory cannot be renamed away, it is beginReplacement of
// that path.
[[nodiscard]] Result<Replacement> beginReplacementAt(const Directory& dir, const std::string& name,
                                                     const ReplaceOptions& options);
// checkDestination refuses at once, before a command reads anything, the
// destinations that beginReplacement would refuse whatever the input turns out
// to be, with the same texts: a terminal (RefuseTerminal; "-", a descriptor
// name or a terminal device), a closed or read-only standard output, a missing
// or non-directory directory part ("open <path>: <reason>"), a link or file
// that the shared-directory rule refuses, a directory at the name, something
// other than a regular file (TemporaryOnly), a taken name (NeverReplace). It
// creates, truncates and waits for nothing (a FIFO is not opened); what it
// cannot tell without writing (a full disk, a directory that takes no new
// file) is still found by beginReplacement.
[[nodiscard]] Status checkDestination(const std::string& path, const ReplaceOptions& options);

}  // namespace qorm2
