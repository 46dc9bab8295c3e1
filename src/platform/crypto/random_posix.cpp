// The secure random source on Linux and other POSIX systems: getrandom(2).
#include <sys/random.h>

#include <cerrno>

#include "platform/crypto/random.h"
#include "platform/os_error.h"

namespace qorm2 {

Status randomFill(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call and may return less when a signal arrives.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      zeroBytes(out);
      return fail("getrandom: " + osErrorText(err));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qorm2
