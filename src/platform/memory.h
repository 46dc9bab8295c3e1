#pragma once

#include <cstddef>
#include <cstdint>

namespace qorm2 {

// physicalMemoryBytes is the machine's installed memory, or 0 when unknown.
// Buffers sized from outside input are refused beyond it, before the kernel's
// lazy allocation could let them through and an out-of-memory kill follow.
std::uint64_t physicalMemoryBytes() noexcept;

// availableMemoryBytes is the memory the system could hand out now without
// swapping (Linux: MemAvailable; Windows: available physical memory), or 0 when
// unknown. Costs that outside input may ask for are held to it.
std::uint64_t availableMemoryBytes() noexcept;

// adviseHugePages asks the system to back a large, not yet touched buffer with
// huge pages: a one-shot command touches every page of its big buffers once, and
// on virtual machines the page faults cost more than the cryptography. Buffers
// under a few MiB and systems without the advice are left alone.
void adviseHugePages(void* data, std::size_t size) noexcept;

// populateForWriting faults in the pages of a large, not yet touched buffer, so
// that a thread running it ahead of the buffer's writer takes the kernel's time
// for fresh memory off the writer (Linux 5.14's MADV_POPULATE_WRITE; elsewhere,
// or when the kernel refuses, it does nothing). The buffer must stay mapped
// until it returns. It cannot fail.
void populateForWriting(void* data, std::size_t size) noexcept;

// adviseNoDump keeps the pages holding a buffer out of core files (Linux's
// MADV_DONTDUMP; the whole pages around the buffer are marked). Systems without
// the advice are left alone. It cannot fail.
void adviseNoDump(void* data, std::size_t size) noexcept;

// keepFreedMemoryForReuse tells the C library's allocator to keep blocks of up
// to `bytes` on its heaps once they are freed, rather than map each one anew
// and hand it back at once. Threads that each seal one file after another
// would otherwise fault every page of their buffers in again per file, and
// unmapping from a process with several threads interrupts all of them (with
// glibc on two threads that made 1 MiB files slower than on one). Memory freed
// this way stays with the process (wiped first where it held secrets). Other C
// libraries and Windows are left alone. Call it before the threads start.
void keepFreedMemoryForReuse(std::size_t bytes) noexcept;

}  // namespace qorm2
