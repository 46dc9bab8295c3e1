// The secure random source.
#pragma once

#include "platform/bytes.h"

namespace qorm2 {

// randomFill fills out with cryptographically secure random bytes, or fails
// with the operating system's error; out is never left partly filled on success.
[[nodiscard]] Status randomFill(MutableByteView out);

}  // namespace qorm2
