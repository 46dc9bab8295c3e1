// Showing outside text (file names from metadata, inbox names, header fields)
// on a terminal without letting it drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace qorm2 {

// escapeControls returns text with every character that could drive a terminal,
// reorder a line or hide it from a log reader shown as an escape: C0 controls and
// DEL as "\x1b", C1 controls written in UTF-8 (U+0080..U+009F) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069)
// as "\u009b" and "\u202e", and every byte that is not part of a well-formed
// UTF-8 sequence (journald keeps such lines out of sight; 8-bit terminals read
// 0x80..0x9F as C1 controls) as "\xff". Everything else is kept byte for byte, so
// UTF-8 text without such characters comes back unchanged. It cannot fail.
std::string escapeControls(std::string_view text);

}  // namespace qorm2
