// Whole-file reading and writing. Errors read like "open a.txt: no such file or directory".
#pragma once

#include <string>

#include "platform/bytes.h"

namespace qorm2 {

[[nodiscard]] Result<Bytes> readFile(const std::string& path);
[[nodiscard]] Result<SecretBytes> readFileSecret(const std::string& path);

// writeFileAtomic replaces path with data so that no failure or interruption
// ever leaves a damaged file under that name: a temporary file beside the
// resolved destination (named ".<name>.<random>", created exclusively without
// following links, with `mode`), written, flushed, closed and renamed over it.
// Devices, FIFOs, terminals, /dev/std*, /dev/fd/* and files that are the
// process's own standard streams are written in place, and so is a writable
// destination in a directory that cannot take a new file. A replaced file gets
// `mode` and the caller's ownership.
[[nodiscard]] Status writeFileAtomic(const std::string& path, ByteView data, unsigned mode);

// makeDirectories creates path and its missing parents with mode.
[[nodiscard]] Status makeDirectories(const std::string& path, unsigned mode);

// baseName is the last element of a path ("report.pdf" for "docs/report.pdf").
std::string baseName(const std::string& path);

// joinPath joins and normalises path elements with the system separator.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace qorm2
