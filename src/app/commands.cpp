#include "app/commands.h"

#include <array>
#include <optional>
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
  // The coprocessor answers on standard output and nowhere else: what becomes of
  // its line is its own affair.
  bool outputChecked = true;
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
    Command{"pq-coproc", runPqCoproc, false},
    Command{"fips-status", runFipsStatus},
    Command{"selftest", runSelftest},
    Command{"version", runVersion},
    Command{"--version", runVersion},
    Command{"-version", runVersion},
};
// checkedOutput is the status of a command that returned status once what it
// printed has been flushed. A key or a share printed into a full disk or a closed
// descriptor is lost, and a script that goes on to delete the original must see a
// failure: status 1 with the reason. A reader that went away (SIGPIPE ignored, or
// it would have ended the process already) gives the shell's status for it, 141,
// and no message. A command that failed already said why.
int checkedOutput(Io& io, int status) {
  const std::optional<OutputLoss> loss = flushStandardOutput(io.out);
  if (!loss || status != 0) return status;
  if (loss->readerGone()) return 141;
  return failWith(io, loss->Message);
}

}  // namespace

int runCommand(std::span<const std::string> args, Io& io) {
  if (args.empty()) {
    usage(io);
    return 2;
  }
  for (const Command& command : commandTable) {
    if (command.word != args[0]) continue;
    const int status = command.handler(args.subspan(1), io);
    return command.outputChecked ? checkedOutput(io, status) : status;
  }
  usage(io);
  return 2;
}

}  // namespace qorm2
