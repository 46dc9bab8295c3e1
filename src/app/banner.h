#pragma once

#include "platform/os/io.h"

namespace qorm2 {

// usage writes the 18-line banner to standard error; callers then end with status 2.
void usage(Io& io);

}  // namespace qorm2
