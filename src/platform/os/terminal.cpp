/*
 * Reads a stream into self-wiping text, growing it as needed, until the input ends, fails or
 * exceeds the limit.
 */
#include "platform/os/terminal.h"

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace qorm2 {

Result<SecretText> readSecretToEnd(std::FILE* f, std::string_view name, std::size_t limit) {
  // Read straight into the text: no buffer of its own to wipe.
  SecretText text;
  SecretText::String& s = text.str();
  for (;;) {
    if (s.capacity() - s.size() < 4096) s.reserve(2 * s.capacity() + 4096);
    const std::size_t used = s.size();
    // One byte past the limit is enough to prove excess: with limit 10 and nothing read, room is
    // 11.
    const std::size_t room = std::min(s.capacity() - used, limit + 1 - std::min(limit, used));
    s.resize(used + room);
    const std::size_t n = std::fread(s.data() + used, 1, room, f);
    s.resize(used + n);
    if (s.size() > limit) return text;
    if (n == room) continue;
    if (std::ferror(f)) return std::unexpected(pathError("read", name, errno));
    return text;
  }
}

}  // namespace qorm2
