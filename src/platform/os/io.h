// The three standard streams a command talks through; tests replace them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/os/console.h"
#include "platform/os_error.h"

namespace qorm2 {

struct Io {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// writeText writes UTF-8 text to f (Unicode output on a Windows console, bytes elsewhere).
inline void writeText(std::FILE* f, std::string_view text) { writeStreamText(f, text); }

// readAllText reads f to its end. Fails with "read standard input: <reason>" (the
// one stream it is used on).
// The text is read straight into its string: a regular file is sized first (one
// allocation, no copy), anything else grows geometrically. With String =
// SecretText::String every buffer it outgrows is wiped (for input that carries keys).
template <class String = std::string>
inline Result<String> readAllText(std::FILE* f) {
  String text;
  if (const long at = std::ftell(f); at >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (std::fseek(f, at, SEEK_SET) != 0) return fail("read standard input: " + osErrorText(errno));
    if (end > at) text.reserve(static_cast<std::size_t>(end - at) + 1);
  }
  std::clearerr(f);
  for (;;) {
    if (text.capacity() - text.size() < 4096) text.reserve(std::max<std::size_t>(65536, 2 * text.capacity()));
    const std::size_t used = text.size();
    const std::size_t room = text.capacity() - used;
    text.resize(used + room);
    const std::size_t n = std::fread(text.data() + used, 1, room, f);
    text.resize(used + n);
    if (n < room) break;
  }
  if (std::ferror(f)) return fail("read standard input: " + osErrorText(errno));
  return text;
}

// OutputLoss says why bytes written to a command's standard output did not all
// arrive: the errno of the failed write, and "write standard output: <reason>".
struct OutputLoss {
  int Errno = 0;
  std::string Message;
  // readerGone: the reader of a pipe went away (a shell's "| head").
  bool readerGone() const noexcept { return Errno == EPIPE; }
};

// flushStandardOutput flushes out and reports whether every byte written to it
// through writeText arrived: nothing when it did, otherwise why not (EIO when the
// reason was not kept).
inline std::optional<OutputLoss> flushStandardOutput(std::FILE* out) {
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  const int err = errno;
  if (flushed && !std::ferror(out)) return std::nullopt;
  int reason = !flushed && err != 0 ? err : streamWriteError(out);
  if (reason == 0) reason = EIO;
  return OutputLoss{reason, "write standard output: " + osErrorText(reason)};
}

// failWith writes "message\n" to standard error and returns status.
inline int failWith(Io& io, std::string_view message, int status = 1) {
  writeText(io.err, message);
  writeText(io.err, "\n");
  return status;
}

}  // namespace qorm2
