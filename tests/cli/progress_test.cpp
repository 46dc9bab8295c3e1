// The progress line: when it shows, what it says, and that it leaves a blank line;
// the shared line of several runs at once and the lines printed past it.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.h"
#include "support/screen.h"

namespace qorm2 {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t mib = 1024 * 1024;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ProgressLine::Clock fn() {
    return [this] { return now; };
  }
};

std::string shownAfter(std::FILE* err) {
  std::fflush(err);
  return test::slurp(err);
}

TEST(ProgressLineTest, TerminalShowsAfterOneSecondAndBlanksTheLine) {
  FakeClock clock;
  std::FILE* err = test::scratchFile();
  {
    ProgressLine line(err, true, clock.fn());
    clock.now += milliseconds(900);
    line.update(30 * mib, 100 * mib);  // under a second: nothing
    clock.now += milliseconds(1100);
    line.update(50 * mib, 100 * mib);  // 2 s, 25 MiB/s, 50 MiB to go
    clock.now += milliseconds(100);
    line.update(52 * mib, 100 * mib);  // too soon to redraw
    clock.now += milliseconds(1900);
    line.update(100 * mib, 100 * mib);
  }  // the destructor blanks the line
  const std::string first = "50.0 MiB of 100.0 MiB, 25.0 MiB/s, 2 s left";
  const std::string last = "100.0 MiB of 100.0 MiB, 25.0 MiB/s, 0 s left";
  EXPECT_EQ(shownAfter(err), "\r" + first + "\r" + last + "\r" + std::string(last.size(), ' ') + "\r");
  std::fclose(err);
}

TEST(ProgressLineTest, ShorterLineCoversTheLongerOneAndClearIsOnce) {
  FakeClock clock;
  std::FILE* err = test::scratchFile();
  ProgressLine line(err, true, clock.fn());
  clock.now += milliseconds(2000);
  line.update(3000 * mib, 0);  // no total: no time left either
  clock.now += milliseconds(58000);
  line.update(3000 * mib, 0);  // stalled: a shorter line, padded over the longer one
  line.clear();
  line.clear();
  const std::string first = "3000.0 MiB, 1500.0 MiB/s";
  const std::string second = "3000.0 MiB, 50.0 MiB/s";
  EXPECT_EQ(shownAfter(err), "\r" + first + "\r" + second + "  \r" + std::string(second.size(), ' ') + "\r");
  std::fclose(err);
}

TEST(ProgressLineTest, NothingWhenNotATerminal) {
  FakeClock clock;
  std::FILE* err = test::scratchFile();
  {
    ProgressLine line(err, false, clock.fn());
    clock.now += milliseconds(5000);
    line.update(1, 2);
  }
  EXPECT_EQ(shownAfter(err), "");
  std::fclose(err);

  // The plain constructor asks the stream itself: a file is no terminal.
  err = test::scratchFile();
  {
    ProgressLine line(err);
    line.update(1, 2);
  }
  EXPECT_EQ(shownAfter(err), "");
  std::fclose(err);
}

// Runs side by side add up; one that ends early gives back what it left undone; a
// printed line finds the line blanked and sees it drawn again at once; the line is
// blanked when the last run ends, and the next stretch waits its own second.
TEST(SharedProgressTest, SumsTheRunsOfAStretchAndPrintsPastTheLine) {
  FakeClock clock;
  std::FILE* err = test::scratchFile();
  auto print = [err](SharedProgress& shared, const char* line) {
    shared.print([=] { std::fputs(line, err); });
  };
  {
    SharedProgress shared(err, true, clock.fn());
    {
      SharedProgress::Run b(&shared);
      const ProgressFn toB = b.fn();
      {
        SharedProgress::Run a(&shared);
        const ProgressFn toA = a.fn();
        clock.now += milliseconds(900);
        toA(10 * mib, 100 * mib);  // under a second: nothing
        clock.now += milliseconds(1100);
        toB(40 * mib, 100 * mib);
        print(shared, "[WATCH] one\n");
      }  // a stops at 10 of its 100 MiB
      clock.now += milliseconds(2000);
      toB(60 * mib, 100 * mib);
    }
    {
      SharedProgress::Run c(&shared);
      clock.now += milliseconds(500);
      c.fn()(1 * mib, 2 * mib);  // a new stretch, half a second old
      print(shared, "[WATCH] two\n");
    }
  }
  const std::string both = "50.0 MiB of 200.0 MiB, 25.0 MiB/s, 6 s left";
  const std::string onlyB = "70.0 MiB of 110.0 MiB, 17.5 MiB/s, 2 s left";
  const std::string blank = "\r" + std::string(both.size(), ' ') + "\r";
  EXPECT_EQ(shownAfter(err),
            "\r" + both + blank + "[WATCH] one\n\r" + both + "\r" + onlyB + blank + "[WATCH] two\n");
  std::fclose(err);
}

// Worker threads drawing and printing at once on one terminal: every printed line
// arrives whole, none of the progress line is left beside it, and the terminal
// ends on a blank line.
TEST(SharedProgressTest, ThreadsNeverTearAPrintedLine) {
  std::atomic<long> ticks{0};
  const auto start = std::chrono::steady_clock::now();
  std::FILE* err = test::scratchFile();
  std::vector<std::string> printed;
  {
    // Every look at the clock is 50 ms on: the line is redrawn all the time.
    SharedProgress shared(err, true, [&] { return start + milliseconds(50) * ticks.fetch_add(1); });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      for (int r = 0; r < 20; ++r)
        printed.push_back("[WATCH] worker " + std::to_string(t) + " file " + std::to_string(r));
      workers.emplace_back([&shared, err, t] {
        for (int r = 0; r < 20; ++r) {
          SharedProgress::Run run(&shared);
          const ProgressFn report = run.fn();
          for (std::uint64_t i = 1; i <= 200; ++i) report(i * mib * (t + 1), 200 * mib * (t + 1));
          const std::string line =
              "[WATCH] worker " + std::to_string(t) + " file " + std::to_string(r) + "\n";
          // In two pieces, as a line and its flush may go out, to give a stray draw its chance.
          shared.print([&] {
            std::fputs(line.substr(0, 8).c_str(), err);
            std::this_thread::yield();
            std::fputs(line.substr(8).c_str(), err);
          });
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  const std::string shown = shownAfter(err);
  EXPECT_NE(shown.find(" MiB/s"), std::string::npos);
  test::Screen screen = test::screenOf(shown);
  std::sort(screen.lines.begin(), screen.lines.end());
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(screen.lines, printed);
  EXPECT_TRUE(test::blank(screen.last)) << screen.last;
  std::fclose(err);
}

}  // namespace
}  // namespace qorm2
