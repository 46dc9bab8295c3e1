// The cost of memory the process has never touched: an unseal holds the whole
// ciphertext in one such buffer (1.34 times the file), and the kernel must find
// and clear every page of it, which no stream command pays. Allocated and
// advised as the program's own secret buffers are, then one byte written per page.
// Usage: fresh_memory BYTES
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  auto* data = new (std::nothrow) unsigned char[size];
  if (data == nullptr) return 1;
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(hugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile unsigned char*>(data)[at] = 1;
  delete[] data;
  return 0;
}
