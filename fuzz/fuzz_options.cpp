// Option parsing on fuzzed argument lists (arguments separated by NUL bytes):
// the parser returns nothing, 0 or 2, and never crashes on any spelling.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

using namespace qorm2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(std::move(current));

  OptionSet options("fuzz");
  std::string& in = options.addString("in", "Input file");
  std::string& key = options.addString("key", "Base64 32-byte key");
  std::int64_t& bucket = options.addInt("bucket", 4096, "Padding bucket size");
  std::int64_t& n = options.addInt("n", 5, "Total shares");
  bool& once = options.addBool("once", "Seal once and exit");
  bool& fips = options.addBool("fips", "FIPS mode");
  Io io{stdin, sink, sink};
  const auto result = options.parse(args, io);
  if (result && *result != 0 && *result != 2) std::abort();
  // A help request or an option error leaves the values where the parser stopped; a
  // successful parse must leave every value readable.
  if (!result) (void)(in.size() + key.size() + bucket + n + once + fips);
  return 0;
}
