// Where the master key and passphrases come from.
#pragma once

#include <string>

#include "platform/bytes.h"
#include "platform/os/io.h"

namespace qorm2 {

inline constexpr std::size_t masterKeySize = 32;
// The most that -pass-stdin reads.
inline constexpr std::size_t passphraseLimit = std::size_t{1} << 20;

// resolveMasterKey takes the key text from exactly one source (key store, then
// key file, then -key; no fallback), trims it, decodes it and checks it is 32 bytes.
// The key file is read by readKeyFile (platform/os/files.h): never another
// user's file, FIFO or link in a shared directory, and never more than 1 MiB.
[[nodiscard]] Result<SecretBytes> resolveMasterKey(const std::string& keyB64, const std::string& keyFile,
                                                   bool useKeychain);

// How a passphrase typed at the terminal is taken: once (to open), or twice and
// compared (to seal: one typo would make a container nobody can open).
enum class PassphraseEntry { Once, Confirmed };

// readPassphrase returns -pass as given, or piped standard input less its
// trailing CR/LF with -pass-stdin; at a terminal (with or without -pass-stdin)
// it asks on standard error without echo ("Enter passphrase: ", then "Confirm
// passphrase: " when Confirmed) and fails with "passphrases do not match" when
// the two differ. With no source and no terminal: "passphrase required". The
// passphrase comes back in text that wipes itself, and every line typed or read
// on the way is wiped too. A read of standard input fails with
// "read /dev/stdin: <reason>", the terminal's reads and mode changes with theirs.
// Piped input longer than passphraseLimit fails with "read /dev/stdin: longer
// than 1 MiB, too long for a passphrase".
[[nodiscard]] Result<SecretText> readPassphrase(const std::string& passFlag, bool passStdin, Io& io,
                                                PassphraseEntry entry = PassphraseEntry::Once);

}  // namespace qorm2
