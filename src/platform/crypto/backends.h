// The two libraries behind platform/crypto, set up once per process: libsodium's
// initialisation, and OpenSSL's libcrypto (loaded on first use in the default build),
// its fetched algorithm objects and its error queue.
// Only the sources of this room include this header.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "platform/error.h"

namespace qorm2::backends {

// sodiumReady initialises libsodium on first use; false if it cannot be.
bool sodiumReady();

// Every libcrypto function this program calls. A new call site adds its function here.
#define QORM2_LIBCRYPTO_FUNCTIONS(X) \
  X(EVP_CIPHER_fetch)                \
  X(EVP_CIPHER_get0_provider)        \
  X(EVP_CIPHER_CTX_new)              \
  X(EVP_CIPHER_CTX_free)             \
  X(EVP_CIPHER_CTX_ctrl)             \
  X(EVP_EncryptInit_ex2)             \
  X(EVP_DecryptInit_ex2)             \
  X(EVP_CipherUpdate)                \
  X(EVP_EncryptFinal_ex)             \
  X(EVP_DecryptFinal_ex)             \
  X(EVP_MAC_fetch)                   \
  X(EVP_MAC_CTX_new)                 \
  X(EVP_MAC_CTX_free)                \
  X(EVP_MAC_init)                    \
  X(EVP_MAC_update)                  \
  X(EVP_MAC_final)                   \
  X(OSSL_PROVIDER_get0_name)         \
  X(OpenSSL_version)                 \
  X(OpenSSL_version_num)             \
  X(ERR_get_error)                   \
  X(ERR_clear_error)                 \
  X(ERR_error_string_n)

// LibCrypto holds those functions, each resolved once.
struct LibCrypto {
#define QORM2_LIBCRYPTO_MEMBER(name) decltype(&::name) name;
  QORM2_LIBCRYPTO_FUNCTIONS(QORM2_LIBCRYPTO_MEMBER)
#undef QORM2_LIBCRYPTO_MEMBER
};

// libCrypto gives the functions. In the default build the system's libcrypto.so.3 is
// loaded on the first call (a command that encrypts nothing never maps or relocates it);
// when it cannot be, every call fails with "cannot load libcrypto.so.3: " and the loader's
// reason. In a build that links libcrypto (static, Windows) it cannot fail.
[[nodiscard]] Result<const LibCrypto*> libCrypto();

// The cipher objects, fetched once per process (an implicit fetch on every call costs a
// provider lookup and a lock); null when unavailable or when libcrypto cannot be loaded.
const EVP_CIPHER* chachaPolyCipher();
const EVP_CIPHER* aesGcmCipher();
// The bare ChaCha20 keystream (a 16-byte IV: the block counter, little-endian, then
// the 12-byte nonce) and the Poly1305 MAC, for opening a large message in two halves.
const EVP_CIPHER* chachaCipher();
EVP_MAC* poly1305Mac();

// openSslError names the failed step and the library's first queued reason.
Error openSslError(const char* step);

}  // namespace qorm2::backends
