// Where the master key and passphrases come from.
#pragma once

#include <string>

#include "platform/bytes.h"
#include "platform/os/io.h"

namespace qorm2 {

inline constexpr std::size_t masterKeySize = 32;

// resolveMasterKey takes the key text from exactly one source (key store, then
// key file, then -key; no fallback), trims it, decodes it and checks it is 32 bytes.
[[nodiscard]] Result<SecretBytes> resolveMasterKey(const std::string& keyB64, const std::string& keyFile,
                                                   bool useKeychain);

// readPassphrase returns -pass as given, or standard input less its trailing
// CR/LF with -pass-stdin, or asks at the terminal without echo.
[[nodiscard]] Result<std::string> readPassphrase(const std::string& passFlag, bool passStdin, Io& io);

}  // namespace qorm2
