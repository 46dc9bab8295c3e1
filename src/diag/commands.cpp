/*
 * Adapts the self-test and the AES implementation query to command handlers, which print to io.out
 * and return 0 on success.
 */
#include "diag/commands.h"

#include <fmt/format.h>

#include "diag/selftest.h"

namespace qorm2 {

int runSelftest(CommandArgs, Io& io) {
  const LineSink report = [&io](std::string_view line) { writeText(io.out, line); };
  if (auto s = runSelfTest(report, realSelfTestOps()); !s)
    return failWith(io, "SELFTEST ERROR: " + s.error().message);
  return 0;
}

int runFipsStatus(CommandArgs, Io& io) {
  const AesImplementation aes = isBoringCryptoActive();
  writeText(
      io.out,
      fmt::format("AES_IMPLEMENTATION={}\nFIPS_BORINGCRYPTO_ACTIVE={}\nPQ_KEM=NIST-FIPS-203-ML-KEM-1024\n"
                  "PQ_DSA=NIST-FIPS-204-ML-DSA-87\n",
                  aes.identifier, aes.active ? 1 : 0));
  return 0;
}

}  // namespace qorm2
