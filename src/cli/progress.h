// The progress line of long runs on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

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
  // shown is true while the line is on the terminal.
  bool shown() const { return shownWidth_ > 0; }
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

// SharedProgress is one progress line for runs that go on side by side on several
// threads (the watcher's workers), and for lines printed to the same terminal
// meanwhile. What it shows is the sum over a stretch of work: from the moment a
// run begins while none is going on, until the last run of the stretch ends, it
// adds up the bytes done and the bytes in all of every run begun in it (a run
// that ends early gives back the bytes it left undone). So the rate is that of
// all workers together, the time left is for the runs known so far, and a
// stretch shorter than a second shows nothing, as with ProgressLine. When the
// last run ends the line is blanked.
//
// Every draw, blank and print holds one mutex: print() blanks the line, lets its
// caller write, and draws the line again, so a printed line never meets the
// progress line half-way on a terminal.
class SharedProgress {
 public:
  explicit SharedProgress(std::FILE* err);
  // For tests: decides on a terminal as given and reads the time from now.
  SharedProgress(std::FILE* err, bool terminal, ProgressLine::Clock now);
  ~SharedProgress();
  SharedProgress(const SharedProgress&) = delete;
  SharedProgress& operator=(const SharedProgress&) = delete;

  // Run is one run's share of the line, from its construction to its end.
  // A Run of a null SharedProgress reports nowhere.
  class Run {
   public:
    explicit Run(SharedProgress* shared);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ProgressFn fn();

   private:
    friend class SharedProgress;
    SharedProgress* shared_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
  };

  // print runs write (which prints something on the same terminal) with the
  // progress line blanked, and then draws the line again.
  void print(const std::function<void()>& write);
  // clear blanks the line now; the next report of a run draws it again.
  void clear();

 private:
  void update(Run& run, std::uint64_t done, std::uint64_t total);
  void begin();
  void end(Run& run);

  std::mutex mutex_;
  std::FILE* err_;
  bool terminal_;
  ProgressLine::Clock now_;
  std::optional<ProgressLine> line_;  // while a stretch of work goes on
  int running_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace qorm2
