#include "container/commands.h"

namespace qorm2 {

int runSeal(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runUnseal(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runInspect(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
