#include "platform/crypto/backends.h"

#include <openssl/err.h>
#include <sodium.h>

#include <string>

namespace qorm2::backends {

// sodium_init is safe to call again; the first answer is kept.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const EVP_CIPHER* chachaPolyCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
const EVP_CIPHER* aesGcmCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

Error openSslError(const char* step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = step;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  return Error{std::move(text)};
}

}  // namespace qorm2::backends
