#include "platform/os/terminal.h"

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace qorm2 {

Result<std::string> readToEnd(std::FILE* f, std::string_view name, std::size_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t room = limit - std::min(limit, text.size()) + 1;
    std::size_t n = std::fread(buffer, 1, std::min(sizeof buffer, room), f);
    text.append(buffer, n);
    if (text.size() > limit) return text;
    if (n == sizeof buffer) continue;
    if (std::ferror(f)) return std::unexpected(pathError("read", name, errno));
    return text;
  }
}

}  // namespace qorm2
