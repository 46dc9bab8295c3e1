#pragma once

#include <string>
#include <vector>

namespace qorm2 {

// commandLineArguments returns the arguments after the program path as UTF-8
// (on Windows, converted from the wide command line).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// useBinaryStandardStreams makes standard input, output and error carry bytes unchanged.
// On Windows the C runtime opens them in text mode, which writes "\r\n" for every line
// feed and ends input at the first Ctrl+Z byte, and buffers standard error fully when it
// is a file or a pipe (it is made unbuffered, as C has it); elsewhere there is nothing to
// do. It cannot fail: a stream that refuses binary mode is left as it is.
void useBinaryStandardStreams();

}  // namespace qorm2
