/*
 * Reads the system clock, which can jump when the machine's time is set, and pauses threads.
 */
#include "platform/os/clock.h"

#include <chrono>
#include <thread>

namespace qorm2 {

std::int64_t unixSeconds() noexcept {
  using namespace std::chrono;
  // duration_cast drops the fraction: 1.9 s after the epoch gives 1.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unixNanos() noexcept {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void sleepMillis(std::int64_t milliseconds) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace qorm2
