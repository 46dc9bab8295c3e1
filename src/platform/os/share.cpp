// The parts of share handling that are the same on every system.
#include "platform/os/share.h"

#include "platform/os/clock.h"
#include "platform/os/unique_name.h"

namespace qorm2 {
namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;

std::int64_t floorSeconds(std::int64_t ns) {
  return ns >= 0 ? ns / nanosPerSecond : (ns + 1) / nanosPerSecond - 1;
}

std::string probeName() { return ".qorm2-clock." + uniqueHex(8); }

// probeModifiedNs writes a probe file in dir and returns the modification time
// its file system gave it. The file is closed before it is read back, so that
// an NFS client has sent the write, and reopened, so that the time is the
// server's and not a cache's.
std::optional<std::int64_t> probeModifiedNs(const Directory& dir) {
  const std::string name = probeName();
  // Listed before it exists: a stop right after the creation removes it too.
  const RemoveOnInterrupt guard(dir, name);
  auto probe = createExclusiveAt(dir, name, 0600);
  if (!probe) return std::nullopt;
  const std::uint8_t byte[1] = {'\n'};
  const bool written = writeAll(*probe, byte).has_value() && closeFile(*probe).has_value();
  std::optional<std::int64_t> modified;
  if (written) {
    if (auto again = openForReadAt(dir, name)) {
      if (auto status = freshStatusOf(*again)) modified = status->ModifiedNs;
    }
  }
  (void)removeAt(dir, name);
  return modified;
}

}  // namespace

bool settledFor(std::int64_t modifiedNs, std::int64_t nowNs, std::int64_t settleSeconds) {
  if (settleSeconds <= 0) return true;
  // Whole seconds of nanosecond times differ by far less than the largest
  // integer, so that no settle time, however large, overflows here.
  return floorSeconds(nowNs) - floorSeconds(modifiedNs) - 1 >= settleSeconds;
}

std::int64_t ShareClock::nowNs() {
  std::call_once(probed_, [this] {
    // The steady clock is read after the probe: the estimate then runs a little
    // behind the share's clock, never ahead of it, so that no file looks older
    // than it is.
    const auto probed = probeModifiedNs(dir_);
    baseAt_ = std::chrono::steady_clock::now();
    baseNs_ = probed.value_or(unixNanos());
  });
  const auto elapsed = std::chrono::steady_clock::now() - baseAt_;
  return baseNs_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

}  // namespace qorm2
