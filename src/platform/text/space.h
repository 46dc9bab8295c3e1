// Unicode white space, the one table the program trims with (key text, shares).
#pragma once

#include <string_view>

namespace qorm2 {

// trimUnicodeSpace removes white space from both ends of text: ASCII tab, LF, VT,
// FF, CR and space, and U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000 (Go's unicode.IsSpace). A byte-order mark is not
// white space. Bytes that are not valid UTF-8 stop the trim. It cannot fail.
std::string_view trimUnicodeSpace(std::string_view text) noexcept;

}  // namespace qorm2
