// Text output to the standard streams.
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

namespace qorm2 {

// writeStreamText writes UTF-8 text to f. On Windows, when f is a console, the text goes
// through the console's Unicode output, so it shows right whatever the console's code
// page; everywhere else (files, pipes, other systems) the bytes are written unchanged.
// A failed write is not reported; it leaves f's error flag set where f is written as bytes,
// and its reason for streamWriteError.
void writeStreamText(std::FILE* f, std::string_view text);

namespace detail {
struct StreamWriteError {
  std::atomic<std::FILE*> stream{nullptr};
  std::atomic<int> err{0};
};
// A few streams are ever written through writeStreamText at once: standard output and
// error, or a test's stand-ins for them.
inline StreamWriteError streamWriteErrors[8];
}  // namespace detail

// noteStreamWriteError keeps err, the errno of a write to f that failed. The C library
// keeps only a flag: once a write that went past its buffer has failed, the buffer is
// dropped, and a later fflush succeeds with the reason lost. It cannot fail (with every
// slot taken by other streams, the reason is not kept).
inline void noteStreamWriteError(std::FILE* f, int err) noexcept {
  for (detail::StreamWriteError& slot : detail::streamWriteErrors) {
    std::FILE* expected = nullptr;
    if (slot.stream.load() == f || slot.stream.compare_exchange_strong(expected, f)) {
      slot.err.store(err);
      return;
    }
  }
}

// streamWriteError is the errno of the last failed write that writeStreamText saw on f,
// or 0 when it saw none. It cannot fail.
inline int streamWriteError(std::FILE* f) noexcept {
  for (const detail::StreamWriteError& slot : detail::streamWriteErrors) {
    if (slot.stream.load() == f) return slot.err.load();
  }
  return 0;
}

}  // namespace qorm2
