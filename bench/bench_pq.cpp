// ML-KEM-1024 timings, to set beside OpenSSL's (bench/pq_openssl_baseline.py) in the same run.
// Encaps and Decaps use parsed keys, as a library key object would; parsing is timed on its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "crypto/mlkem1024.h"

namespace {

using namespace qorm2::crypto;

// Prepares a fixed ML-KEM-1024 key pair with its parsed forms and a ciphertext, then times key
// generation, encapsulation, decapsulation and both parsers on them. The constructor's order
// matters: the encoded keys must exist before they are parsed, and the parsed public key before it
// can encapsulate. Each benchmark builds its own Fixture ahead of its loop.
struct Fixture {
  std::vector<std::uint8_t> ek = std::vector<std::uint8_t>(mlkem1024PublicKeyBytes);
  std::vector<std::uint8_t> dk = std::vector<std::uint8_t>(mlkem1024PrivateKeyBytes);
  std::vector<std::uint8_t> c = std::vector<std::uint8_t>(mlkem1024CiphertextBytes);
  std::array<std::uint8_t, 32> k{};
  std::unique_ptr<MlKem1024PublicKey> pub = std::make_unique<MlKem1024PublicKey>();
  std::unique_ptr<MlKem1024PrivateKey> priv = std::make_unique<MlKem1024PrivateKey>();

  Fixture() {
    std::array<std::uint8_t, 64> seed{};
    // Bytes run 1, 8, 15 and wrap at 256, so the last is 442 - 256 = 186; every run gets the same
    // key.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // A vector converts to a fixed-size span only explicitly, and its length must equal that size.
    mlkem1024KeyGen(seed, std::span<std::uint8_t, 1568>(ek), std::span<std::uint8_t, 3168>(dk));
    (void)mlkem1024ParsePublicKey(*pub, ek);
    (void)mlkem1024ParsePrivateKey(*priv, dk);
    std::array<std::uint8_t, 32> m{};
    mlkem1024Encaps(*pub, m, std::span<std::uint8_t, 1568>(c), k);
  }
};

void BM_MlKem1024KeyGen(benchmark::State& state) {
  Fixture f;
  std::array<std::uint8_t, 64> seed{};
  for (auto _ : state) {
    // Changes the input so successive passes make different keys; the byte wraps, so seeds repeat
    // after 256 passes.
    seed[0]++;
    mlkem1024KeyGen(seed, std::span<std::uint8_t, 1568>(f.ek), std::span<std::uint8_t, 3168>(f.dk));
    benchmark::DoNotOptimize(f.dk.data());
  }
}
BENCHMARK(BM_MlKem1024KeyGen);

void BM_MlKem1024Encaps(benchmark::State& state) {
  Fixture f;
  std::array<std::uint8_t, 32> m{};
  for (auto _ : state) {
    m[0]++;
    mlkem1024Encaps(*f.pub, m, std::span<std::uint8_t, 1568>(f.c), f.k);
    benchmark::DoNotOptimize(f.k.data());
  }
}
BENCHMARK(BM_MlKem1024Encaps);

void BM_MlKem1024Decaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    (void)mlkem1024Decaps(*f.priv, f.c, f.k);
    benchmark::DoNotOptimize(f.k.data());
  }
}
BENCHMARK(BM_MlKem1024Decaps);

void BM_MlKem1024ParsePublicKey(benchmark::State& state) {
  Fixture f;
  // Each pass parses into the object the fixture already allocated, so no allocation for it is
  // timed here.
  for (auto _ : state) {
    (void)mlkem1024ParsePublicKey(*f.pub, f.ek);
    benchmark::DoNotOptimize(f.pub.get());
  }
}
BENCHMARK(BM_MlKem1024ParsePublicKey);

void BM_MlKem1024ParsePrivateKey(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    (void)mlkem1024ParsePrivateKey(*f.priv, f.dk);
    benchmark::DoNotOptimize(f.priv.get());
  }
}
BENCHMARK(BM_MlKem1024ParsePrivateKey);

}  // namespace

BENCHMARK_MAIN();
