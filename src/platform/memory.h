#pragma once

#include <cstdint>

namespace qorm2 {

// physicalMemoryBytes is the machine's installed memory, or 0 when unknown.
// Buffers sized from outside input are refused beyond it, before the kernel's
// lazy allocation could let them through and an out-of-memory kill follow.
std::uint64_t physicalMemoryBytes() noexcept;

}  // namespace qorm2
