// Runs command handlers in-process with captured standard streams.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/dispatch.h"

namespace qorm2::test {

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
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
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
