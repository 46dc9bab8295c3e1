#pragma once

#include <span>
#include <string>

#include "cli/command.h"

namespace qorm2 {

// runCommand dispatches args (the words after the program path) to the handler
// of the command word and returns the exit status; an unknown or missing
// command word writes the banner and gives 2. A command that succeeded but whose
// standard output lost what it printed (a full disk, a closed descriptor) fails
// with "write standard output: <reason>" and status 1 instead; with 141 and no
// message when its reader went away. pq-coproc's status is its own.
int runCommand(std::span<const std::string> args, Io& io);

}  // namespace qorm2
