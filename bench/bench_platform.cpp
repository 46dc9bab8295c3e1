// The platform primitives against bare library calls on the same buffers:
// XChaCha20-Poly1305 (ours: HChaCha20 + OpenSSL ChaCha20-Poly1305) vs libsodium,
// AES-256-GCM, and Argon2id through our wrapper vs a bare crypto_pwhash call.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdlib>

#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"

namespace {

using namespace qorm2;

// Runs the program's AEAD and Argon2id wrappers and direct libsodium calls on equal inputs, so
// that a wrapper's cost shows as the difference within a pair; AES-256-GCM is timed without a
// counterpart. AEAD benchmarks work on 64 MiB buffers and report a rate, while the Argon2id ones
// report time alone. Keys, nonces, associated data, password and salt are file-wide constants
// built before main starts.
constexpr std::size_t bigSize = std::size_t{64} << 20;

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The sum wraps at 256, so seed 1 yields 1, 132, 7 and so on. Since 131 is odd, any 256
  // consecutive bytes hold each value once.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return b;
}

// 32 bytes suit both ciphers; the nonces differ, 24 bytes for XChaCha20 and 12 for GCM.
const Bytes key = filled(32, 1);
const Bytes xNonce = filled(24, 2);
const Bytes gcmNonce = filled(12, 3);
const Bytes aad = filled(51, 4);

void BM_XChaChaSealOurs(benchmark::State& state) {
  Bytes data = filled(bigSize, 5);
  std::array<std::uint8_t, aeadTagSize> tag{};
  for (auto _ : state) {
    // Sealing works in place, so each pass encrypts what the last one left. The cipher's work
    // depends on the length and not the contents, so no reset is needed.
    if (!xchacha20poly1305Seal(key, xNonce, aad, data, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigSize));
}

void BM_XChaChaSealLibsodium(benchmark::State& state) {
  Bytes data = filled(bigSize, 5);
  // libsodium writes to a separate buffer and appends the tag to the ciphertext, hence the extra
  // bytes.
  Bytes out(bigSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long outLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &outLen, data.data(), data.size(), aad.data(),
                                               aad.size(), nullptr, xNonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigSize));
}

void BM_XChaChaOpenOurs(benchmark::State& state) {
  const Bytes plain = filled(bigSize, 5);
  Bytes sealed = plain;
  std::array<std::uint8_t, aeadTagSize> tag{};
  if (!xchacha20poly1305Seal(key, xNonce, aad, sealed, tag)) state.SkipWithError("seal failed");
  Bytes data(bigSize);
  for (auto _ : state) {
    // Opening overwrites data with plaintext, so the ciphertext must be restored or the next tag
    // check would fail. The 64 MiB copy is kept out of the timing.
    state.PauseTiming();
    data = sealed;
    state.ResumeTiming();
    if (!xchacha20poly1305Open(key, xNonce, aad, data, tag)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigSize));
}

void BM_XChaChaOpenLibsodium(benchmark::State& state) {
  const Bytes plain = filled(bigSize, 5);
  Bytes sealed(bigSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, xNonce.data(), key.data());
  Bytes out(bigSize);
  for (auto _ : state) {
    unsigned long long outLen = 0;
    // The null third argument is the secret nonce this construction does not use; encryption takes
    // it later, just before the public nonce. The sealed input stays intact here, so no restoring
    // copy is needed.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &outLen, nullptr, sealed.data(), sealed.size(),
                                                   aad.data(), aad.size(), xNonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigSize));
}

void BM_AesGcmSeal(benchmark::State& state) {
  Bytes data = filled(bigSize, 6);
  std::array<std::uint8_t, aeadTagSize> tag{};
  for (auto _ : state) {
    if (!aes256gcmSeal(key, gcmNonce, aad, data, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigSize));
}

void BM_AesGcmOpen(benchmark::State& state) {
  Bytes sealed = filled(bigSize, 6);
  std::array<std::uint8_t, aeadTagSize> tag{};
  if (!aes256gcmSeal(key, gcmNonce, aad, sealed, tag)) state.SkipWithError("seal failed");
  Bytes data(bigSize);
  for (auto _ : state) {
    // The GCM open is in place too and needs the same untimed restore.
    state.PauseTiming();
    data = sealed;
    state.ResumeTiming();
    if (!aes256gcmOpen(key, gcmNonce, aad, data, tag)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigSize));
}

const Bytes password = filled(20, 7);
// crypto_pwhash requires a salt of exactly 16 bytes.
const Bytes salt = filled(16, 8);

void BM_Argon2idOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto k = argon2id(password, salt, 2, 65536, 32);
    if (!k) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(k->data());
  }
}

void BM_Argon2idLibsodium(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    // crypto_pwhash counts memory in bytes, so 65536 is multiplied by 1024 to give 64 MiB,
    // matching the wrapper's 65536 with the same 2 passes.
    if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                      salt.data(), 2, std::size_t{65536} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
    }
    benchmark::DoNotOptimize(out);
  }
}

// Benchmarks run in registration order, which puts the two halves of each pair next to each other.
BENCHMARK(BM_XChaChaSealOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XChaChaSealLibsodium)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XChaChaOpenOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XChaChaOpenLibsodium)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AesGcmSeal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AesGcmOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Argon2idOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Argon2idLibsodium)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
