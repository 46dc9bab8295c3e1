#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/memory.h"

namespace qorm2 {

std::uint64_t physicalMemoryBytes() noexcept {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t availableMemoryBytes() noexcept {
  // Linux counts reclaimable caches as available; free pages alone would refuse
  // costs that a machine with a warm page cache easily meets.
  if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
#ifdef _SC_AVPHYS_PAGES
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#endif
  return 0;
}

void adviseHugePages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  if (size < 2 * hugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(hugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void populateForWriting(void* data, std::size_t size) noexcept {
#if defined(__linux__)
  constexpr int populateWrite = 23;  // MADV_POPULATE_WRITE, newer than some headers
  static const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages inside the buffer only: its neighbours are none of our business.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(pageSize - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, populateWrite);
#else
  (void)data;
  (void)size;
#endif
}

void adviseNoDump(void* data, std::size_t size) noexcept {
#ifdef MADV_DONTDUMP
  if (data == nullptr || size == 0) return;
  static const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(pageSize - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + pageSize - 1) & ~(pageSize - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTDUMP);
#else
  (void)data;
  (void)size;
#endif
}

void keepFreedMemoryForReuse(std::size_t bytes) noexcept {
#if defined(__GLIBC__)
  // Blocks up to `bytes` come from the heaps, and a heap gives memory back only
  // when twice that lies free at its top.
  const int mapped = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
  ::mallopt(M_MMAP_THRESHOLD, mapped);
  ::mallopt(M_TRIM_THRESHOLD, 2 * mapped);
#else
  (void)bytes;
#endif
}

}  // namespace qorm2
