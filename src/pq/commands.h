// Command handlers of this module (see cli/command.h for the handler contract).
#pragma once

#include "cli/command.h"

namespace qorm2 {

int runPqKeygen(CommandArgs args, Io& io);
int runPqSeal(CommandArgs args, Io& io);
int runPqUnseal(CommandArgs args, Io& io);
int runPqCoproc(CommandArgs args, Io& io);

}  // namespace qorm2
