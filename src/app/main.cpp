// qorm2: one process, one command.
#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/os/process_args.h"

int main(int argc, char** argv) {
  qorm2::useBinaryStandardStreams();
  std::vector<std::string> args = qorm2::commandLineArguments(argc, argv);
  qorm2::Io io;
  int status = qorm2::runCommand(args, io);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
