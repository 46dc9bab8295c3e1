// Bare XChaCha20-Poly1305 over a file's bytes in memory: the encryption floor
// that stream_bench.sh measures seal-stream and open-stream against.
// Usage: aead_baseline FILE CHUNK_BYTES  -> prints the seconds spent encrypting.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  const std::size_t chunk = std::strtoull(argv[2], nullptr, 10);
  unsigned char key[32] = {1}, nonce[24] = {2}, tag[16];
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    std::size_t n = std::min(chunk, data.size() - at);
    nonce[23] = static_cast<unsigned char>(at / chunk);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data.data() + at, tag, nullptr, data.data() + at, n,
                                                        nullptr, 0, nullptr, nonce, key);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", spent.count());
  return 0;
}
