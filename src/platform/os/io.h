// The three standard streams a command talks through; tests replace them.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/console.h"

namespace qorm2 {

struct Io {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// writeText writes UTF-8 text to f (Unicode output on a Windows console, bytes elsewhere).
inline void writeText(std::FILE* f, std::string_view text) { writeStreamText(f, text); }

// failWith writes "message\n" to standard error and returns status.
inline int failWith(Io& io, std::string_view message, int status = 1) {
  writeText(io.err, message);
  writeText(io.err, "\n");
  return status;
}

}  // namespace qorm2
