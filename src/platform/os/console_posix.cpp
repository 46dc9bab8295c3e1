/*
 * Writes through stdio and records errno when fwrite takes fewer bytes than given.
 */
#include <cerrno>
#include <cstdio>

#include "platform/os/console.h"

namespace qorm2 {

void writeStreamText(std::FILE* f, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) noteStreamWriteError(f, errno);
}

}  // namespace qorm2
