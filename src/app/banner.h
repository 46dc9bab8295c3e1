#pragma once

#include "platform/os/io.h"

namespace qorm2 {

// usage writes the 18-line banner to standard error; callers then end with status 2.
void usage(Io& io);

// writeVersion writes "qorm2 <version>" and a line feed to standard output, the
// version being the project's; the answer to "version", "--version" and
// "-version", which then end with status 0.
void writeVersion(Io& io);

}  // namespace qorm2
