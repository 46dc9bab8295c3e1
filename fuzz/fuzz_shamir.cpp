// recoverShamir on fuzzed share strings (one per line). Anything it accepts
// must split again and recover to the same secret.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/shamir.h"

using namespace qorm2;

// Cuts the input at newlines into trimmed shares for recoverShamir; a refusal must carry a
// message, and a recovered secret must be non-empty and survive a fresh split.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> shares;
  std::size_t start = 0;
  // The <= keeps the last piece even when empty: "a\n" gives "a" and "", and empty input gives one
  // empty share.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    shares.emplace_back(trimShareText(text.substr(start, end - start)));
    start = end + 1;
  }
  auto secret = recoverShamir(shares);
  if (!secret) {
    if (secret.error().message.empty()) std::abort();
    return 0;
  }
  if (secret->empty()) std::abort();
  auto again = splitShamir(*secret, 3, 2);
  if (!again) std::abort();
  // Two of the three shares, out of order and not adjacent, must suffice.
  auto back = recoverShamir(std::vector<std::string>{(*again)[2], (*again)[0]});
  if (!back || back->size() != secret->size() || !std::equal(back->begin(), back->end(), secret->begin())) {
    std::abort();
  }
  return 0;
}
