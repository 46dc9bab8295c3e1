// Wall-clock time and pauses.
#pragma once

#include <cstdint>

namespace qorm2 {

// unixSeconds is the current time in whole seconds since 1970-01-01 UTC.
std::int64_t unixSeconds() noexcept;
// unixNanos is the current time in nanoseconds since 1970-01-01 UTC.
std::int64_t unixNanos() noexcept;
// sleepMillis pauses the calling thread.
void sleepMillis(std::int64_t milliseconds) noexcept;

}  // namespace qorm2
