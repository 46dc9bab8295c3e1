#include "app/commands.h"

#include <array>
#include <string_view>

#include "app/banner.h"
#include "cli/commands.h"
#include "container/commands.h"
#include "diag/commands.h"
#include "pq/commands.h"
#include "sharing/commands.h"
#include "stream/commands.h"
#include "watch/commands.h"

namespace qorm2 {

namespace {

// The version's three spellings are what packagers and package managers call;
// whatever follows them is ignored.
int runVersion(CommandArgs, Io& io) {
  writeVersion(io);
  return 0;
}

struct Command {
  std::string_view word;
  Handler handler;
};

constexpr std::array commandTable{
    Command{"keygen", runKeygen},
    Command{"seal", runSeal},
    Command{"unseal", runUnseal},
    Command{"inspect", runInspect},
    Command{"seal-stream", runSealStream},
    Command{"open-stream", runOpenStream},
    Command{"unseal-stream", runOpenStream},
    Command{"watch", runWatch},
    Command{"split", runSplit},
    Command{"recover", runRecover},
    Command{"pq-keygen", runPqKeygen},
    Command{"pq-seal", runPqSeal},
    Command{"pq-unseal", runPqUnseal},
    Command{"pq-coproc", runPqCoproc},
    Command{"fips-status", runFipsStatus},
    Command{"selftest", runSelftest},
    Command{"version", runVersion},
    Command{"--version", runVersion},
    Command{"-version", runVersion},
};
}  // namespace

int runCommand(std::span<const std::string> args, Io& io) {
  if (args.empty()) {
    usage(io);
    return 2;
  }
  for (const Command& command : commandTable) {
    if (command.word == args[0]) return command.handler(args.subspan(1), io);
  }
  usage(io);
  return 2;
}

}  // namespace qorm2
