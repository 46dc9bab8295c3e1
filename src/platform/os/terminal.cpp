#include "platform/os/terminal.h"

#include <cerrno>

#include "platform/os_error.h"

namespace qorm2 {

Result<std::string> readToEnd(std::FILE* f, std::string_view name) {
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.append(buffer, n);
    if (n == sizeof buffer) continue;
    if (std::ferror(f)) return std::unexpected(pathError("read", name, errno));
    return text;
  }
}

}  // namespace qorm2
