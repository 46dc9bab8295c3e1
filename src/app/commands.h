#pragma once

#include <span>
#include <string>

#include "cli/command.h"

namespace qorm2 {

// runCommand dispatches args (the words after the program path) to the handler
// of the command word and returns the exit status; an unknown or missing
// command word writes the banner and gives 2.
int runCommand(std::span<const std::string> args, Io& io);

}  // namespace qorm2
