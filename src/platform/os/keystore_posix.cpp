// POSIX systems other than Linux (which has keystore_linux.cpp) have no key store: the
// path is still computed the same way (for messages and tests), but loading and
// storing report that it is missing.
#include <cstdlib>

#include "platform/os/keystore.h"
#include "platform/os/keystore_path.h"

namespace qorm2 {

namespace {
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
}  // namespace

std::string keyStorePath() {
  return keyStorePathFrom(environmentValue("APPDATA"), environmentValue("USERPROFILE"));
}

Result<SecretText> loadKeyFromOSKeychain() {
  return fail("OS key store is not available on this system (Windows DPAPI only)");
}

Result<std::string> storeKeyInOSKeychain(std::string_view) {
  return fail("OS key store is not available on this system (Windows DPAPI only)");
}

}  // namespace qorm2
