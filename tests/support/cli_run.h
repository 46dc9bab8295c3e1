// Runs command handlers in-process with captured standard streams.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "app/commands.h"

namespace qorm2::test {

// scratchFile opens an anonymous read-write file that is gone once closed. The C
// library's tmpfile() on Windows creates its file in the root of the current drive,
// which needs administrator rights and whose names collide between processes; there
// the file goes into the user's temporary folder instead.
inline std::FILE* scratchFile() {
#ifdef _WIN32
  wchar_t dir[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  std::FILE* f = nullptr;
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n > 0 && n <= MAX_PATH && GetTempFileNameW(dir, L"q2", 0, name) != 0) {
    f = _wfopen(name, L"w+bD");  // D: deleted when closed
    if (f == nullptr) DeleteFileW(name);
  }
#else
  std::FILE* f = std::tmpfile();
#endif
  if (f == nullptr) {
    std::perror("cannot create a scratch file for a test");
    std::abort();
  }
  return f;
}

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// runCli runs `qorm2 <args...>` in this process with stdin holding `input`.
inline CliResult runCli(const std::vector<std::string>& args, const std::string& input = "") {
  std::FILE* in = scratchFile();
  std::FILE* out = scratchFile();
  std::FILE* err = scratchFile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  Io io{in, out, err};
  CliResult result;
  result.status = runCommand(args, io);
  std::fflush(out);
  std::fflush(err);
  result.out = slurp(out);
  result.err = slurp(err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return result;
}

}  // namespace qorm2::test
