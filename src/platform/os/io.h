// The three standard streams a command talks through; tests replace them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// failWith writes "message\n" to standard error and returns status.
inline int failWith(Io& io, std::string_view message, int status = 1) {
  writeText(io.err, message);
  writeText(io.err, "\n");
  return status;
}

}  // namespace qorm2
