#include <unistd.h>

#include "platform/memory.h"

namespace qorm2 {

std::uint64_t physicalMemoryBytes() noexcept {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace qorm2
