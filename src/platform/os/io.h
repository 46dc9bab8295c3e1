// The three standard streams a command talks through; tests replace them.
#pragma once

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
inline Result<std::string> readAllText(std::FILE* f) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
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
