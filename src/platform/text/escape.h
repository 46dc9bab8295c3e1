// Showing outside text (file names from metadata, inbox names, header fields)
// on a terminal without letting it drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace qorm2 {

// escapeControls returns text with every control character shown as an escape:
// C0 controls and DEL as "\x1b", C1 controls written in UTF-8 (U+0080..U+009F)
// as "\u009b", and lone bytes 0x80..0x9F that are not part of a valid UTF-8
// sequence (which 8-bit terminals read as C1 controls) as "\x9b". Everything
// else, invalid UTF-8 included, is kept byte for byte, so text without control
// characters comes back unchanged. It cannot fail.
std::string escapeControls(std::string_view text);

}  // namespace qorm2
