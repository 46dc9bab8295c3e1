// Whole-file reading and writing. Errors read like "open a.txt: no such file or directory".
#pragma once

#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/os/replace.h"

namespace qorm2 {

class Directory;  // directory.h

// readFile returns the whole content of path, of any size that fits in memory (pipes
// and devices are read to their end). Fails with "open <path>: <reason>",
// "read <path>: <reason>" or, when the bytes do not fit, "read <path>: cannot allocate N bytes".
[[nodiscard]] Result<Bytes> readFile(const std::string& path);
// readFileSecret is readFile into a buffer that wipes itself, for key files and plaintexts.
[[nodiscard]] Result<SecretBytes> readFileSecret(const std::string& path);
// readFileSecret(File&) reads an already open file to its end the same way.
[[nodiscard]] Result<SecretBytes> readFileSecret(File& file);

// keyFileLimit bounds what a run reads from a key file, a public or a secret
// key file, far above any honest one (the largest, a secret key file, is some
// 4.5 KiB): an endless input (/dev/zero, a FIFO that never stops) fails at it
// instead of filling the memory.
inline constexpr std::size_t keyFileLimit = std::size_t{1} << 20;

// readKeyFile reads a key file opened by openKeyInput (replace.h) whole into a
// buffer that wipes itself. Fails as openKeyInput does, with "read <path>:
// <reason>", or with "read <path>: longer than 1 MiB, too long for a key file".
[[nodiscard]] Result<SecretBytes> readKeyFile(const std::string& path);

// writeFileAtomic replaces path with data through a Replacement (see replace.h):
// a temporary file beside the destination (named ".<name>.<random>"), written,
// flushed, closed and renamed over it, so that no failure or interruption ever
// leaves a damaged file under that name. Devices, FIFOs, terminals, /dev/std*,
// /dev/fd/* and files that are the process's own standard streams are written in
// place, and so is a writable destination in a directory that cannot take a new
// file, unless it is `input` (the file the data came from). The result gets
// exactly `mode` (whatever the umask). Fails with the given path in Go's shape:
// "open <path>: <reason>", "write <path>: no space left on device",
// "sync <path>: ...", "rename <temp> <path>: ...", or with one of the refusals
// listed in replace.h; the temporary file is removed on every failure.
[[nodiscard]] Status writeFileAtomic(const std::string& path, ByteView data, unsigned mode,
                                     std::optional<FileId> input = std::nullopt);

// makeDirectories creates path and its missing parents with mode (an existing
// directory is fine). Fails with "mkdir <dir>: <reason>", "not a directory" when a
// file is in the way.
[[nodiscard]] Status makeDirectories(const std::string& path, unsigned mode);

// checkPrivateDirectory refuses an open directory that others could plant
// files in before our outputs land there: one that belongs to another user
// ("refusing to use output directory <path>: owned by another user") or that
// every user, or its group, may write to without the sticky bit ("...:
// writable by every user", "...: writable by its group"). Fails with
// "stat <path>: ..." when it cannot be queried. Windows folders pass: their ACL decides.
[[nodiscard]] Status checkPrivateDirectory(const Directory& dir);

// baseName is the last element of a path ("report.pdf" for "docs/report.pdf"):
// trailing separators are ignored, "" gives "." and "/" gives "/". Cannot fail.
std::string baseName(const std::string& path);

// joinPath joins two path elements with the system separator and cleans the result:
// "." and ".." resolved, doubled separators collapsed, no trailing separator, '/'
// turned into '\\' on Windows; empty elements are skipped. Cannot fail.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace qorm2
