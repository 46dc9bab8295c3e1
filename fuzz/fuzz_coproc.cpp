// runCoproc on a fuzzed request: whatever arrives, exactly one line of JSON with
// "ok" goes to standard output, nothing to standard error, and the status
// matches the response.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "pq/coproc.h"

using namespace qorm2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(reinterpret_cast<const char*>(data), size);
  std::FILE* in = size > 0 ? fmemopen(request.data(), size, "rb") : std::fopen("/dev/null", "rb");
  char* outText = nullptr;
  std::size_t outSize = 0;
  char* errText = nullptr;
  std::size_t errSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  std::FILE* err = open_memstream(&errText, &errSize);
  if (in == nullptr || out == nullptr || err == nullptr) std::abort();
  Io io{in, out, err};
  const int status = runCoproc(io);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  const std::string_view line(outText, outSize);
  if (errSize != 0 || line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  auto response = json::parse(line);
  if (!response) std::abort();
  bool ok = false;
  std::string error;
  const json::Field fields[] = {{"ok", &ok}, {"error", &error}};
  if (!json::readObject(response->root(), fields, "CoprocResp")) std::abort();
  if (status != (ok ? 0 : 1) || ok == !error.empty()) std::abort();
  std::free(outText);
  std::free(errText);
  return 0;
}
