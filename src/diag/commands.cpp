#include "diag/commands.h"

namespace qorm2 {

int runSelftest(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runFipsStatus(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
