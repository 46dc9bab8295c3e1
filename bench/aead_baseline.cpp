// Bare XChaCha20-Poly1305 over a file's bytes in memory: the encryption floor
// that bulk_bench.sh measures seal-stream and open-stream against. Built the
// fastest way this machine has (HChaCha20 subkey, then OpenSSL's
// ChaCha20-Poly1305), so the ratio does not flatter the program.
// Usage: aead_baseline FILE CHUNK_BYTES  -> prints the seconds spent encrypting.
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) return 2;
  // Read whole before the clock starts (in one go: a byte at a time takes seconds per GiB).
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<unsigned char> data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::size_t chunk = std::strtoull(argv[2], nullptr, 10);
  unsigned char key[32] = {1}, nonce[24] = {2}, subkey[32], nonce12[12] = {0}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const int n = static_cast<int>(std::min(chunk, data.size() - at));
    nonce[23] = static_cast<unsigned char>(at / chunk);
    crypto_core_hchacha20(subkey, nonce, key, nullptr);
    std::copy(nonce + 16, nonce + 24, nonce12 + 4);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey, nonce12);
    EVP_EncryptUpdate(ctx, data.data() + at, &len, data.data() + at, n);
    EVP_EncryptFinal_ex(ctx, data.data() + at + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  EVP_CIPHER_CTX_free(ctx);
  std::printf("%.4f\n", spent.count());
  return 0;
}
