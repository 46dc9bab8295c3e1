// Name parts that differ between processes, for files created exclusively.
#pragma once

#include <cstddef>
#include <string>

namespace qorm2 {

// uniqueHex returns 2 × byteCount lowercase hex digits (byteCount at most 16):
// random bytes where the system gives them, else the time, an address and a
// counter. A predictable result is still safe where it names a file created
// exclusively (another name is tried on a clash) or a token that only has to
// differ between processes.
std::string uniqueHex(std::size_t byteCount);

}  // namespace qorm2
