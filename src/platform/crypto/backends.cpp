#include "platform/crypto/backends.h"

#include <sodium.h>

#include <string>

#ifdef QORM2_LIBCRYPTO_DLOPEN
#include <dlfcn.h>
#endif

namespace qorm2::backends {

// sodium_init is safe to call again; the first answer is kept.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

#ifdef QORM2_LIBCRYPTO_DLOPEN

// Packagers' tools read this note to learn of the library the program loads itself
// (the format systemd uses for its optional libraries: a JSON array after an ELF note
// header of owner "FDO", type 0x407c0c0a).
#define QORM2_DLOPEN_JSON                                                                         \
  "[{\"feature\":\"crypto\",\"description\":\"AES-256-GCM and ChaCha20-Poly1305 for sealing and " \
  "opening files\",\"priority\":\"required\",\"soname\":[\"libcrypto.so.3\"]}]"
namespace {
struct DlopenNote {
  std::uint32_t nameSize, descSize, type;
  char name[4];
  alignas(4) char json[sizeof(QORM2_DLOPEN_JSON)];
};
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) constexpr DlopenNote dlopenNote = {
    4, sizeof(QORM2_DLOPEN_JSON), 0x407c0c0aU, "FDO", QORM2_DLOPEN_JSON};

// The library's ABI version: every function this program uses carries it.
constexpr const char* libCryptoSoname = "libcrypto.so.3";
constexpr const char* libCryptoSymbolVersion = "OPENSSL_3.0.0";

Result<LibCrypto> loadLibCrypto() {
  // Never closed: OpenSSL keeps state and exit handlers in it until the process ends.
  void* handle = dlopen(libCryptoSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("cannot load ") + libCryptoSoname + ": " +
                (why != nullptr ? why : "unknown error"));
  }
  LibCrypto lib{};
#define QORM2_LIBCRYPTO_RESOLVE(name)                                                            \
  lib.name = reinterpret_cast<decltype(&::name)>(dlvsym(handle, #name, libCryptoSymbolVersion)); \
  if (lib.name == nullptr) return fail(std::string("cannot load ") + libCryptoSoname + ": no " #name);
  QORM2_LIBCRYPTO_FUNCTIONS(QORM2_LIBCRYPTO_RESOLVE)
#undef QORM2_LIBCRYPTO_RESOLVE
  return lib;
}
}  // namespace

Result<const LibCrypto*> libCrypto() {
  static const Result<LibCrypto> lib = loadLibCrypto();
  if (!lib) return std::unexpected(lib.error());
  return &*lib;
}

#else

Result<const LibCrypto*> libCrypto() {
#define QORM2_LIBCRYPTO_ADDRESS(name) &::name,
  static constexpr LibCrypto lib{QORM2_LIBCRYPTO_FUNCTIONS(QORM2_LIBCRYPTO_ADDRESS)};
#undef QORM2_LIBCRYPTO_ADDRESS
  return &lib;
}

#endif

namespace {
const EVP_CIPHER* fetchCipher(const char* name) {
  auto lib = libCrypto();
  return lib ? (*lib)->EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr;
}
}  // namespace

const EVP_CIPHER* chachaPolyCipher() {
  static const EVP_CIPHER* cipher = fetchCipher("ChaCha20-Poly1305");
  return cipher;
}
const EVP_CIPHER* aesGcmCipher() {
  static const EVP_CIPHER* cipher = fetchCipher("AES-256-GCM");
  return cipher;
}
const EVP_CIPHER* chachaCipher() {
  static const EVP_CIPHER* cipher = fetchCipher("ChaCha20");
  return cipher;
}
EVP_MAC* poly1305Mac() {
  static EVP_MAC* mac = [] {
    auto lib = libCrypto();
    return lib ? (*lib)->EVP_MAC_fetch(nullptr, "POLY1305", nullptr) : nullptr;
  }();
  return mac;
}

Error openSslError(const char* step) {
  auto lib = libCrypto();
  if (!lib) return Error{std::string(step) + ": " + lib.error().message};
  unsigned long code = (*lib)->ERR_get_error();
  (*lib)->ERR_clear_error();
  std::string text = step;
  if (code != 0) {
    char reason[256];
    (*lib)->ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  return Error{std::move(text)};
}

}  // namespace qorm2::backends
