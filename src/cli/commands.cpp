#include "cli/commands.h"

namespace qorm2 {

int runKeygen(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
