// The command line as UTF-8 on Windows: argv from the C runtime is in the ANSI code
// page, so the arguments are taken from the wide command line instead.
// shellapi.h needs the types from windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/os/process_args.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 1; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    LocalFree(wide);
    return args;
  }
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void useBinaryStandardStreams() {
  for (std::FILE* f : {stdin, stdout, stderr}) ::_setmode(::_fileno(f), _O_BINARY);
  // The Windows C runtime buffers standard error fully when it is not a console (a
  // file, a pipe): an error line would wait for the flush at exit, and a process
  // ended another way (Ctrl+C, a console closed, a parent's TerminateProcess) would
  // end with its status and without its reason. C wants it unbuffered; so do we.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace qorm2
