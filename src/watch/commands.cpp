#include "watch/commands.h"

namespace qorm2 {

int runWatch(CommandArgs, Io& io) { return failWith(io, "not implemented"); }

}  // namespace qorm2
