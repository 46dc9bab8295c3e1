#include "stream/commands.h"

namespace qorm2 {

int runSealStream(CommandArgs, Io& io) { return failWith(io, "not implemented"); }
int runOpenStream(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
