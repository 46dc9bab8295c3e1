// Media-type sniffing by the WHATWG MIME Sniffing rules, over the first 512 bytes.
#pragma once

#include <string>

#include "platform/bytes.h"

namespace qorm2 {

// sniffMediaType returns e.g. "text/html; charset=utf-8", "image/png",
// "application/pdf", "text/plain; charset=utf-8" or "application/octet-stream".
std::string sniffMediaType(ByteView data);

}  // namespace qorm2
