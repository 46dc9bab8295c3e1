// Command handlers of this module (see cli/io.h for the handler contract).
#pragma once

#include "cli/io.h"

namespace qorm2 {

int runWatch(CommandArgs args, Io& io);

}  // namespace qorm2
