// The per-user key store: a DPAPI-protected file under %APPDATA% on Windows (crypt32,
// called in-process); a Secret Service item (libsecret, loaded on first use) on Linux.
// Other systems have no key store and report an error.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace qorm2 {

// keyStorePath is %APPDATA%\KestovarEncryption\master.dpapi (see the Windows source).
std::string keyStorePath();

// loadKeyFromOSKeychain returns the stored base64 key text, trimmed. On Windows it
// fails with "failed to unprotect Windows DPAPI key (<path>): <reason>", the reason
// being the file's "open <path>: ..." or "read <path>: ...", "<path>: too large for a
// key store", or DPAPI's own text for a store that another user, another machine or
// damage made unreadable.
[[nodiscard]] Result<SecretText> loadKeyFromOSKeychain();

// storeKeyInOSKeychain protects and stores the key text; returns where it went:
// "Windows DPAPI (<path>)" on Windows, "Secret Service (collection default, qorm2
// master key)" on Linux. A key stored before is never replaced: that fails with
// "refusing to replace the existing key ..." and what to do, and leaves it as it was.
// On Windows it also fails with the folder's "mkdir <dir>: ...", with
// "Windows DPAPI protect failed: <DPAPI's text> ()", or with the writing's errors.
[[nodiscard]] Result<std::string> storeKeyInOSKeychain(std::string_view b64Key);

}  // namespace qorm2
