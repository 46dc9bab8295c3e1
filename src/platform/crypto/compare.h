// Comparison of secret-dependent bytes (tags, associated data).
#pragma once

#include "platform/bytes.h"

namespace qorm2 {

// ctEqual compares two byte strings in time independent of their contents;
// strings of different lengths are unequal.
bool ctEqual(ByteView a, ByteView b) noexcept;

}  // namespace qorm2
