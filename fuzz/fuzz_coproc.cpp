// answerCoproc on a fuzzed request: whatever arrives, the answer is exactly one
// line of JSON with "ok", and its flag matches the line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "pq/coproc.h"

using namespace qorm2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CoprocAnswer answer = answerCoproc({reinterpret_cast<const char*>(data), size});
  const std::string_view line = answer.Line.view();
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  auto response = json::parse(line);
  if (!response) std::abort();
  bool ok = false;
  std::string error;
  const json::Field fields[] = {{"ok", &ok}, {"error", &error}};
  if (!json::readObject(response->root(), fields, "CoprocResp")) std::abort();
  if (answer.Ok != ok || ok == !error.empty()) std::abort();
  return 0;
}
