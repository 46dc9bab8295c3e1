// Where an operation reports its progress lines: the command writes them out as they
// come, a test collects them. Operations never print.
#pragma once

#include <functional>
#include <string_view>

namespace qorm2 {

// LineSink receives one whole line at a time, with its line feed.
using LineSink = std::function<void(std::string_view line)>;

}  // namespace qorm2
