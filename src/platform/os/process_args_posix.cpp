/*
 * Copies the arguments out of argv, bytes unchanged.
 */
#include "platform/os/process_args.h"

namespace qorm2 {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  // With argc 0 or 1 the result is empty.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void useBinaryStandardStreams() {}

}  // namespace qorm2
