// The two libraries behind platform/crypto, set up once per process: libsodium's
// initialisation, OpenSSL's fetched algorithm objects and its error queue.
// Only the sources of this room include this header.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "platform/error.h"

namespace qorm2::backends {

// sodiumReady initialises libsodium on first use; false if it cannot be.
bool sodiumReady();

// The cipher, KDF and digest objects, fetched once per process (an implicit fetch
// on every call costs a provider lookup and a lock); null when unavailable.
const EVP_CIPHER* chachaPolyCipher();
const EVP_CIPHER* aesGcmCipher();

// openSslError names the failed step and the library's first queued reason.
Error openSslError(const char* step);

}  // namespace qorm2::backends
