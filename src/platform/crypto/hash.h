// The SHA-2 digests the formats use.
#pragma once

#include <array>
#include <cstdint>

#include "platform/bytes.h"

namespace qorm2 {

// sha256 / sha384: FIPS 180-4 digests; they cannot fail.
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 48> sha384(ByteView data);

}  // namespace qorm2
