#include "pq/commands.h"

namespace qorm2 {

int runPqKeygen(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runPqSeal(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runPqUnseal(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runPqCoproc(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
