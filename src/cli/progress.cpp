/*
 * Keeps a byte counter on one terminal row by returning to the left margin and overwriting it, and
 * lets several threads feed one such row. Each Run reports its own absolute counts through a
 * callback; SharedProgress folds them into common sums under its mutex and hands those to a
 * ProgressLine that exists only while runs are going on. ProgressLine takes no lock itself, so its
 * callers must keep to one thread or serialize their calls.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include <string>

#include "platform/os/terminal.h"

namespace qorm2 {

namespace {
constexpr auto showAfter = std::chrono::seconds(1);
constexpr auto redrawEvery = std::chrono::milliseconds(200);

std::string mebibytes(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024.0)); }

std::string duration(double seconds) {
  // Rounds to the nearest second before the unit is chosen, so 59.6 gives "1 min 0 s" and not "60
  // s".
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s / 60 % 60);
}
}  // namespace

ProgressLine::ProgressLine(std::FILE* err)
    : ProgressLine(err, isTerminal(err), [] { return std::chrono::steady_clock::now(); }) {}

ProgressLine::ProgressLine(std::FILE* err, bool terminal, Clock now)
    : err_(err), terminal_(terminal), now_(std::move(now)), start_(now_()) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
  if (!terminal_) return;
  const auto now = now_();
  const auto elapsed = now - start_;
  // Passing this test also means elapsed is above zero, which the division for the rate relies on.
  if (elapsed <= showAfter || (shownWidth_ > 0 && now - lastDraw_ < redrawEvery)) return;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(done) / seconds;
  std::string line = mebibytes(static_cast<double>(done));
  if (total > 0) line += " of " + mebibytes(static_cast<double>(total));
  line += ", " + mebibytes(rate) + "/s";
  // The subtraction is unsigned and would wrap if done exceeded total, as it does when the total
  // is unknown (0).
  if (total >= done && rate > 0) line += ", " + duration(static_cast<double>(total - done) / rate) + " left";
  // Pad over whatever a longer previous line left behind.
  const std::size_t width = line.size();
  if (width < shownWidth_) line.append(shownWidth_ - width, ' ');
  std::fputs(("\r" + line).c_str(), err_);
  std::fflush(err_);
  shownWidth_ = width;
}

void ProgressLine::clear() {
  if (shownWidth_ == 0) return;
  std::fputs(("\r" + std::string(shownWidth_, ' ') + "\r").c_str(), err_);
  std::fflush(err_);
  shownWidth_ = 0;
}

SharedProgress::SharedProgress(std::FILE* err)
    : SharedProgress(err, isTerminal(err), [] { return std::chrono::steady_clock::now(); }) {}

SharedProgress::SharedProgress(std::FILE* err, bool terminal, ProgressLine::Clock now)
    : err_(err), terminal_(terminal), now_(std::move(now)) {}

SharedProgress::~SharedProgress() { clear(); }

SharedProgress::Run::Run(SharedProgress* shared) : shared_(shared) {
  if (shared_ != nullptr) shared_->begin();
}

SharedProgress::Run::~Run() {
  if (shared_ != nullptr) shared_->end(*this);
}

ProgressFn SharedProgress::Run::fn() {
  if (shared_ == nullptr) return {};
  // The callback holds a pointer to this Run, so it must not be called after the Run is destroyed.
  return [this](std::uint64_t done, std::uint64_t total) { shared_->update(*this, done, total); };
}

void SharedProgress::begin() {
  std::lock_guard lock(mutex_);
  if (running_++ == 0) {
    // A new stretch: its own start time, so a second of quiet before it does not count.
    done_ = total_ = 0;
    line_.emplace(err_, terminal_, now_);
  }
}

void SharedProgress::end(Run& run) {
  std::lock_guard lock(mutex_);
  // A run that stops at 30 of 100 takes 70 off the total, while its 30 stay in both sums.
  if (run.total_ > run.done_) total_ -= run.total_ - run.done_;
  if (--running_ == 0) line_.reset();  // blanks it
}

void SharedProgress::update(Run& run, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  // Swaps the run's previous share for its new one: with a sum of 50, a run going from 20 to 30
  // makes it 60.
  done_ = done_ - run.done_ + done;
  total_ = total_ - run.total_ + total;
  run.done_ = done;
  run.total_ = total;
  if (line_) line_->update(done_, total_);
}

void SharedProgress::print(const std::function<void()>& write) {
  // The mutex is not recursive and stays held during write, so write must not report progress or
  // print through this object.
  std::lock_guard lock(mutex_);
  const bool shown = line_ && line_->shown();
  if (shown) line_->clear();
  write();
  // A blanked line is drawn again at once: only a line on show waits between draws.
  if (shown) line_->update(done_, total_);
}

void SharedProgress::clear() {
  std::lock_guard lock(mutex_);
  if (line_) line_->clear();
}

}  // namespace qorm2
