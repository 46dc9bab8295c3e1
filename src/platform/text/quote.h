// Go-style quoting of user text inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace qorm2 {

// quoteGoString returns text in double quotes the way Go's strconv.Quote does:
// '"' and '\' get a backslash; \a \b \f \n \r \t \v, other control characters
// (\x..), non-printable code points (\u.... / \U........) and bytes that are
// not valid UTF-8 (\x..) are escaped; printable UTF-8 is kept as it is. It
// cannot fail.
std::string quoteGoString(std::string_view text);

// quoteGoRune returns the code point c (at most U+10FFFF) in single quotes the
// way Go's strconv.QuoteRune does: '\'' and '\\' get a backslash, non-printable
// code points are escaped as in quoteGoString. It cannot fail.
std::string quoteGoRune(char32_t c);

}  // namespace qorm2
