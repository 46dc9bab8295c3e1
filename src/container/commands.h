// Command handlers of this module (see cli/command.h for the handler contract).
#pragma once

#include "cli/command.h"

namespace qorm2 {

int runSeal(CommandArgs args, Io& io);
int runUnseal(CommandArgs args, Io& io);

}  // namespace qorm2
