// ML-DSA-87 key generation, signing and verification timings (compare with
// bench/pq_openssl_baseline.py, which times OpenSSL's ML-DSA-87 in the same run).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/mldsa87.h"

namespace {

using namespace qorm2::crypto;

struct Keys {
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(mldsa87PublicKeyBytes);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(mldsa87SecretKeyBytes);
  Keys() {
    std::array<std::uint8_t, 32> xi{};
    for (std::size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<std::uint8_t>(i * 7 + 1);
    mldsa87KeyGen(std::span<std::uint8_t, mldsa87PublicKeyBytes>(pk),
                  std::span<std::uint8_t, mldsa87SecretKeyBytes>(sk), xi);
  }
};

const std::vector<std::uint8_t> message(32, 0x5a);

void BM_MlDsa87KeyGen(benchmark::State& state) {
  std::vector<std::uint8_t> pk(mldsa87PublicKeyBytes), sk(mldsa87SecretKeyBytes);
  std::array<std::uint8_t, 32> xi{};
  for (auto _ : state) {
    ++xi[0];
    mldsa87KeyGen(std::span<std::uint8_t, mldsa87PublicKeyBytes>(pk),
                  std::span<std::uint8_t, mldsa87SecretKeyBytes>(sk), xi);
    benchmark::DoNotOptimize(pk.data());
  }
}
BENCHMARK(BM_MlDsa87KeyGen);

// Signing time depends on the number of rejection rounds, so the message changes every
// iteration and the mean over many iterations is the figure to read.
void BM_MlDsa87Sign(benchmark::State& state) {
  const Keys keys;
  std::vector<std::uint8_t> msg = message;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    ++counter;
    msg[0] = static_cast<std::uint8_t>(counter);
    msg[1] = static_cast<std::uint8_t>(counter >> 8);
    auto sig = mldsa87Sign(keys.sk, msg);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_MlDsa87Sign);

void BM_MlDsa87Verify(benchmark::State& state) {
  const Keys keys;
  const auto sig = mldsa87Sign(keys.sk, message);
  for (auto _ : state) {
    auto ok = mldsa87Verify(keys.pk, message, *sig);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa87Verify);

}  // namespace

BENCHMARK_MAIN();
