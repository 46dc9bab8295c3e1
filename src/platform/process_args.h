#pragma once

#include <string>
#include <vector>

namespace qorm2 {

// commandLineArguments returns the arguments after the program path as UTF-8
// (on Windows, converted from the wide command line).
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace qorm2
