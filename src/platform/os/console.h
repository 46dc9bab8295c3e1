// Text output to the standard streams.
#pragma once

#include <cstdio>
#include <string_view>

namespace qorm2 {

// writeStreamText writes UTF-8 text to f. On Windows, when f is a console, the text goes
// through the console's Unicode output, so it shows right whatever the console's code
// page; everywhere else (files, pipes, other systems) the bytes are written unchanged.
// A failed write is not reported; it leaves f's error flag set where f is written as bytes.
void writeStreamText(std::FILE* f, std::string_view text);

}  // namespace qorm2
