// The progress line: when it shows, what it says, and that it leaves a blank line.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/cli_run.h"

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

}  // namespace
}  // namespace qorm2
