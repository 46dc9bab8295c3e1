// Command handlers of this module (see cli/command.h for the handler contract).
#pragma once

#include "cli/command.h"

namespace qorm2 {

int runSelftest(CommandArgs args, Io& io);
int runFipsStatus(CommandArgs args, Io& io);
// inspect describes any file this program writes without a key (diag/describe.cpp).
int runInspect(CommandArgs args, Io& io);

}  // namespace qorm2
