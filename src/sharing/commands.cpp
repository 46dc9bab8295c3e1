#include "sharing/commands.h"

namespace qorm2 {

int runSplit(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runRecover(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
