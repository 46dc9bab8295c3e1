// The contract of a command handler.
#pragma once

#include <span>
#include <string>

#include "platform/os/io.h"

namespace qorm2 {

// A command handler gets the arguments after its command word and returns the
// process exit status (0, 1 or 2) after writing its output and messages.
using CommandArgs = std::span<const std::string>;
using Handler = int (*)(CommandArgs args, Io& io);

}  // namespace qorm2
