// qorm2: one process, one command.
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "platform/process_args.h"

// Sets up the streams before any command output, runs the command, then flushes stdout and stderr
// before returning its status.
int main(int argc, char** argv) {
  qorm2::useBinaryStandardStreams();
  std::vector<std::string> args = qorm2::commandLineArguments(argc, argv);
  qorm2::Io io;
  int status = qorm2::runCommand(args, io);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
