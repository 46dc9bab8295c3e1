// The built-in self-test and the AES implementation report.
#pragma once

#include <string>

#include "container/container.h"
#include "platform/error.h"
#include "platform/line_sink.h"
#include "pq/dsa.h"
#include "pq/hybrid.h"

namespace qorm2 {

// SelfTestOps are the operations under test. The program runs the real ones;
// tests substitute broken ones to show that each step catches its fault.
struct SelfTestOps {
  decltype(&sealQorm2) seal = sealQorm2;
  decltype(&sealQorm2Mode) sealMode = sealQorm2Mode;
  decltype(&unsealQorm2) unseal = unsealQorm2;
  Result<SecretBytes> (*argon2id)(ByteView, ByteView, std::uint32_t, std::uint32_t, std::size_t) = nullptr;
  Result<std::vector<std::string>> (*split)(ByteView, std::int64_t, std::int64_t) = nullptr;
  Result<SecretBytes> (*recover)(std::span<const std::string>) = nullptr;
  decltype(&cnsa2KeygenKEM) keygenKEM = cnsa2KeygenKEM;
  decltype(&cnsa2EncapsHybrid) encaps = cnsa2EncapsHybrid;
  decltype(&cnsa2DecapsHybrid) decaps = cnsa2DecapsHybrid;
  decltype(&cnsa2KeygenDSA) keygenDSA = cnsa2KeygenDSA;
  decltype(&cnsa2SignDSA) sign = cnsa2SignDSA;
  decltype(&cnsa2VerifyDSA) verify = cnsa2VerifyDSA;
  Status (*knownAnswers)() = nullptr;
};

// realSelfTestOps are the program's own operations.
SelfTestOps realSelfTestOps();

// runSelfTest runs the sixteen steps in order, then the known-answer checks,
// and reports the two marker lines only when everything passed.
// Returns the first failure. Every key it made is wiped on every return.
[[nodiscard]] Status runSelfTest(const LineSink& report, const SelfTestOps& ops);

struct AesImplementation {
  bool active = false;     // the BoringCrypto FIPS module provides AES
  std::string identifier;  // what provides AES-256 here
};

// isBoringCryptoActive names the AES implementation; never "boring" in this build.
AesImplementation isBoringCryptoActive();

}  // namespace qorm2
