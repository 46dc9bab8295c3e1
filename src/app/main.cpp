// qorm2: one process, one command.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/os/process_args.h"
#include "platform/os/process_guard.h"

int main(int argc, char** argv) {
  // Before anything is opened: no file may take the number of a closed standard stream.
  qorm2::fillClosedStandardStreams();
  // Before anything secret exists: no core files, and interrupts clean up after themselves.
  qorm2::hardenProcess();
  qorm2::useBinaryStandardStreams();
  qorm2::Io io;
  int status;
  try {
    std::vector<std::string> args = qorm2::commandLineArguments(argc, argv);
    status = qorm2::runCommand(args, io);
  } catch (const std::bad_alloc&) {
    // Unwinding has wiped every secret buffer and removed every temporary file.
    std::fflush(stdout);
    std::fputs("out of memory\n", stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
