/*
 * Fills in the memory queries from GlobalMemoryStatusEx and leaves the paging and allocator hints
 * as no-ops, so callers can use them on either platform.
 */
#include <windows.h>

#include "platform/memory.h"

namespace qorm2 {

std::uint64_t physicalMemoryBytes() noexcept {
  MEMORYSTATUSEX status{};
  // The call fails unless dwLength holds the structure's size beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::uint64_t availableMemoryBytes() noexcept {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullAvailPhys;
}

void adviseHugePages(void*, std::size_t) noexcept {}

void populateForWriting(void*, std::size_t) noexcept {}

// Windows has no per-range dump exclusion; hardenProcess keeps error reporting away.
void adviseNoDump(void*, std::size_t) noexcept {}

void keepFreedMemoryForReuse(std::size_t) noexcept {}

}  // namespace qorm2
