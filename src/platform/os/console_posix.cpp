#include <cstdio>

#include "platform/os/console.h"

namespace qorm2 {

void writeStreamText(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace qorm2
