// Standard input and the interactive terminal (the console on Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace qorm2 {

// isTerminal reports whether f is an interactive terminal; on Windows, whether
// the console-mode query on its handle succeeds. It cannot fail.
bool isTerminal(std::FILE* f);

// withTerminalNoEcho runs body with the terminal f switched to reading byte by
// byte without echo: POSIX clears ECHO, ICANON, ICRNL and IGNCR (so Enter
// arrives as CR), Windows turns echo and line input off and processed input
// on and reads UTF-8. The previous mode is restored on every path, and also
// when an interrupt the process guard handles ends the process while body
// runs; then a line feed is written to lineEnd (when not null) so that the
// prompt's line is ended before the shell's next one. A failure to query or
// change the mode is returned and body does not run; otherwise body's status
// is returned.
[[nodiscard]] Status withTerminalNoEcho(std::FILE* f, std::FILE* lineEnd,
                                        const std::function<Status()>& body);

// readTerminalByte reads one byte from the terminal f, unbuffered. It returns
// the byte, std::nullopt at the end of input, or the read error.
[[nodiscard]] Result<std::optional<std::uint8_t>> readTerminalByte(std::FILE* f);

// readSecretToEnd reads f until its end, or until it has read more than limit
// bytes, into text that wipes itself (a passphrase piped in): a text longer
// than limit means the input went on (an endless one stops there). A read
// error is returned as "read <name>: <reason>".
[[nodiscard]] Result<SecretText> readSecretToEnd(std::FILE* f, std::string_view name, std::size_t limit);

}  // namespace qorm2
