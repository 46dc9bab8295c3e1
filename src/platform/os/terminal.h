// Standard input and the interactive terminal (the console on Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qorm2 {

// isTerminal reports whether f is an interactive terminal; on Windows, whether
// the console-mode query on its handle succeeds. It cannot fail.
bool isTerminal(std::FILE* f);

// withTerminalNoEcho runs body with the terminal f switched to reading byte by
// byte without echo: POSIX clears ECHO, ICANON, ICRNL and IGNCR (so Enter
// arrives as CR), Windows turns echo and line input off and processed input
// on and reads UTF-8. The previous mode is restored on every path. A failure
// to query or change the mode is returned and body does not run; otherwise
// body's status is returned.
[[nodiscard]] Status withTerminalNoEcho(std::FILE* f, const std::function<Status()>& body);

// withTerminalEchoOff runs body with echo turned off on the terminal f and
// everything else as it was (lines, editing and the end-of-input key still work).
// The previous mode is restored on every path. A failure to query or change the
// mode is returned and body does not run; otherwise body's status is returned.
[[nodiscard]] Status withTerminalEchoOff(std::FILE* f, const std::function<Status()>& body);

// readTerminalByte reads one byte from the terminal f, unbuffered. It returns
// the byte, std::nullopt at the end of input, or the read error.
[[nodiscard]] Result<std::optional<std::uint8_t>> readTerminalByte(std::FILE* f);

// readToEnd reads f until its end. A read error is returned as
// "read <name>: <reason>".
[[nodiscard]] Result<std::string> readToEnd(std::FILE* f, std::string_view name);

}  // namespace qorm2
