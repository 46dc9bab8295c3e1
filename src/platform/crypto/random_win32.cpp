// The secure random source on Windows: BCryptGenRandom with the system-preferred generator.
// bcrypt.h needs the types from windows.h first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/crypto/random.h"

namespace qorm2 {

Status randomFill(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // BCryptGenRandom takes a ULONG length; larger requests go in pieces.
    std::size_t chunk = out.size() - done;
    if (chunk > 0x40000000u) chunk = 0x40000000u;
    NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(chunk),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      zeroBytes(out);
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return fail(std::string("BCryptGenRandom failed with status ") + code);
    }
    done += chunk;
  }
  return {};
}

}  // namespace qorm2
