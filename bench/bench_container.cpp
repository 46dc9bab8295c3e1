// Container sealing and opening against their unavoidable work: the base64 and
// AEAD passes over the same sizes.
#include <benchmark/benchmark.h>

#include <array>

#include "container/container.h"
#include "platform/crypto/aead.h"
#include "platform/text/base64.h"

namespace qorm2 {
namespace {

// Sets whole-container sealing and opening beside loops that run only the base64 and AEAD passes,
// so the gap between the two is the container's own cost. The benchmarks share this key and the
// makeFile pattern, and take the file size from state.range(0). Rates count bytes of the original
// file, not of the longer encoded text.
const Bytes key(32, 1);

Bytes makeFile(std::size_t n) {
  Bytes data(n);
  // The product is formed first, then shifted, and the low 8 bits are kept: index 0 gives 0 and
  // index 1 gives 187.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return data;
}

void BM_Seal(benchmark::State& state) {
  const Bytes file = makeFile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sealQorm2(file, key, {"f.bin", 4096, std::nullopt}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Unseal(benchmark::State& state) {
  const Bytes file = makeFile(static_cast<std::size_t>(state.range(0)));
  const std::string text = *sealQorm2(file, key, {"f.bin", 4096, std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(unsealQorm2(text, key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The passes no container implementation can avoid: encode the file, encrypt
// the encoded text, encode the ciphertext (opening: the same passes reversed).
void BM_UnavoidableSealWork(benchmark::State& state) {
  const Bytes file = makeFile(static_cast<std::size_t>(state.range(0)));
  // Base64 grows data by a third, so a 1 MiB file makes about 1.40 million characters to encrypt
  // and about 1.86 million after the second encoding.
  std::string inner(base64EncodedSize(file.size()), '\0');
  std::string outer(base64EncodedSize(inner.size() + 16), '\0');
  const std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    // Encoding again refills inner, which the previous pass left encrypted, because body is a view
    // of the same memory.
    base64EncodeTo(file, inner.data());
    MutableByteView body(reinterpret_cast<std::uint8_t*>(inner.data()), inner.size());
    benchmark::DoNotOptimize(xchacha20poly1305Seal(key, nonce, {}, body, tag));
    base64EncodeTo(body, outer.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_UnavoidableUnsealWork(benchmark::State& state) {
  const Bytes file = makeFile(static_cast<std::size_t>(state.range(0)));
  std::string inner = base64Encode(file);
  const std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 16> tag{};
  MutableByteView body(reinterpret_cast<std::uint8_t*>(inner.data()), inner.size());
  (void)xchacha20poly1305Seal(key, nonce, {}, body, tag);
  const std::string outer = base64Encode(body);
  Bytes decoded(base64DecodedMaxSize(outer.size()));
  Bytes plain(base64DecodedMaxSize(inner.size()));
  for (auto _ : state) {
    // Opening decrypts in place, so the ciphertext has to be decoded afresh on each pass; the
    // plaintext left by the last one would not match the tag.
    auto n = base64DecodeTo(outer, decoded.data());
    MutableByteView sealed(decoded.data(), *n);
    benchmark::DoNotOptimize(xchacha20poly1305Open(key, nonce, {}, sealed, tag));
    benchmark::DoNotOptimize(base64DecodeTo(asText(sealed), plain.data()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// These registrations lack UseRealTime, so their rates are based on CPU time.
BENCHMARK(BM_Seal)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnavoidableSealWork)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unseal)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnavoidableUnsealWork)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorm2

BENCHMARK_MAIN();
