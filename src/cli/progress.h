// The progress line of long runs on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace qorm2 {

// ProgressFn receives how many of the total bytes a run has done so far.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// ProgressLine shows how far a long run has got on err, for example
//   "12.0 MiB of 100.0 MiB, 35.2 MiB/s, 3 s left"
// but only when err is a terminal and the run has lasted over a second, so nothing
// written to a file or pipe ever changes. It redraws at most five times a second
// and clear() (or the destructor) blanks the line again, so the result line that
// follows starts at the left margin on an empty line.
class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressLine(std::FILE* err);
  // For tests: decides on a terminal as given and reads the time from now.
  ProgressLine(std::FILE* err, bool terminal, Clock now);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(std::uint64_t done, std::uint64_t total);
  void clear();
  // fn is update as a ProgressFn for the operations that report progress.
  ProgressFn fn() {
    return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
  }

 private:
  std::FILE* err_;
  bool terminal_;
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::size_t shownWidth_ = 0;  // characters on the line now, 0 when blank
};

}  // namespace qorm2
