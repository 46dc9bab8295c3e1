// Whole-file reading and writing. Errors read like "open a.txt: no such file or directory".
#pragma once

#include <string>

#include "platform/bytes.h"

namespace qorm2 {

// readFile returns the whole content of path, of any size that fits in memory (pipes
// and devices are read to their end). Fails with "open <path>: <reason>",
// "read <path>: <reason>" or, when the bytes do not fit, "read <path>: cannot allocate N bytes".
[[nodiscard]] Result<Bytes> readFile(const std::string& path);
// readFileSecret is readFile into a buffer that wipes itself, for key files and plaintexts.
[[nodiscard]] Result<SecretBytes> readFileSecret(const std::string& path);

// writeFileAtomic replaces path with data so that no failure or interruption
// ever leaves a damaged file under that name: a temporary file beside the
// resolved destination (named ".<name>.<random>", created exclusively without
// following links, with `mode`), written, flushed, closed and renamed over it.
// Devices, FIFOs, terminals, /dev/std*, /dev/fd/* and files that are the
// process's own standard streams are written in place, and so is a writable
// destination in a directory that cannot take a new file. A replaced file gets
// exactly `mode` (whatever the umask) and the caller's ownership. Fails with the
// given path in Go's shape: "open <path>: <reason>", "write <path>: no space left
// on device", "sync <path>: ...", "rename <temp> <path>: ..."; the temporary file is
// removed on every failure.
[[nodiscard]] Status writeFileAtomic(const std::string& path, ByteView data, unsigned mode);

// makeDirectories creates path and its missing parents with mode (an existing
// directory is fine). Fails with "mkdir <dir>: <reason>", "not a directory" when a
// file is in the way.
[[nodiscard]] Status makeDirectories(const std::string& path, unsigned mode);

// baseName is the last element of a path ("report.pdf" for "docs/report.pdf"):
// trailing separators are ignored, "" gives "." and "/" gives "/". Cannot fail.
std::string baseName(const std::string& path);

// joinPath joins two path elements with the system separator and cleans the result:
// "." and ".." resolved, doubled separators collapsed, no trailing separator, '/'
// turned into '\\' on Windows; empty elements are skipped. Cannot fail.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace qorm2
