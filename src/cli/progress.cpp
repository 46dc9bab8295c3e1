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
  if (elapsed <= showAfter || (shownWidth_ > 0 && now - lastDraw_ < redrawEvery)) return;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(done) / seconds;
  std::string line = mebibytes(static_cast<double>(done));
  if (total > 0) line += " of " + mebibytes(static_cast<double>(total));
  line += ", " + mebibytes(rate) + "/s";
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

}  // namespace qorm2
