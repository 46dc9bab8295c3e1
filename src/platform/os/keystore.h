// The per-user key store: a DPAPI-protected file under %APPDATA%, reached through
// PowerShell on Windows; a Secret Service item (libsecret, loaded on first use) on
// Linux. Other systems have no key store and report an error.
#pragma once

#include <string>

#include "platform/error.h"

namespace qorm2 {

// keyStorePath is %APPDATA%\KestovarEncryption\master.dpapi (see the Windows source).
std::string keyStorePath();

// loadKeyFromOSKeychain returns the stored base64 key text, trimmed.
[[nodiscard]] Result<std::string> loadKeyFromOSKeychain();

// storeKeyInOSKeychain protects and stores the key text, replacing any key stored
// before; returns where it went: "Windows DPAPI (<path>)" on Windows, "Secret Service
// (collection default, qorm2 master key)" on Linux.
[[nodiscard]] Result<std::string> storeKeyInOSKeychain(const std::string& b64Key);

}  // namespace qorm2
