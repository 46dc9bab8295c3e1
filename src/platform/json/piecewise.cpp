// The piecewise reader: a byte-level scan that follows strings only (where they
// open and close, and their escapes), which is all that finding long strings
// needs; everything else is left to parse() on the stand-in.
#include "platform/json/piecewise.h"

#include <algorithm>
#include <functional>

#include "platform/json/reader.h"
#include "platform/json/scan.h"

namespace qorm2::json {
namespace {

bool holdsControl(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool isSimpleEscape(char e) noexcept {
  return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
}

}  // namespace

void PiecewiseReader::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && !stopped_) {
    switch (state_) {
      case State::Outside:
        outside(piece, i);
        break;
      case State::Short:
        shortString(piece, i);
        break;
      case State::Long:
        inLongString(piece, i);
        break;
    }
  }
  at_ += piece.size();
}

void PiecewiseReader::finish() {
  // An escape cut by the end of the text is shown as it is: parse() reports it.
  if (!stopped_ && state_ == State::Long) out_ += escape_;
  stopped_ = true;
}

void PiecewiseReader::outside(std::string_view piece, std::size_t& i) {
  while (i < piece.size()) {
    const char c = piece[i++];
    out_ += c;
    if (c == '"') {
      state_ = State::Short;
      stringStart_ = out_.size();
      sourceStart_ = at_ + i;
      escapeNext_ = verbatim_ = false;
      // A string right after `"key":` is that member's value.
      keyed_ = afterColon_;
      afterColon_ = lastWasString_ = false;
      return;
    }
    if (scan::isSpace(c)) continue;
    afterColon_ = c == ':' && lastWasString_;
    lastWasString_ = false;
  }
}

void PiecewiseReader::shortString(std::string_view piece, std::size_t& i) {
  const char* s = piece.data();
  const std::size_t n = piece.size();
  while (i < n) {
    if (escapeNext_) {
      out_ += s[i++];
      escapeNext_ = false;
      continue;
    }
    const std::size_t have = out_.size() - stringStart_;
    if (!verbatim_ && have > threshold_) {
      if (holdsControl(std::string_view(out_).substr(stringStart_))) {
        verbatim_ = true;  // a fault parse() will report: keep it whole
      } else {
        becomeLong();
        return;
      }
    }
    const std::size_t limit = verbatim_ ? n : std::min(n, i + (threshold_ + 1 - have));
    const std::size_t j = scan::skipToQuoteOrBackslash(s, limit, i);
    out_.append(s + i, j - i);
    i = j;
    if (j == limit) continue;
    out_ += s[i++];
    if (s[j] == '\\') {
      escapeNext_ = true;
      verbatim_ = true;  // short strings with escapes are kept whole
      continue;
    }
    lastString_.assign(out_, stringStart_, out_.size() - 1 - stringStart_);
    lastWasString_ = true;
    state_ = State::Outside;
    return;
  }
}

void PiecewiseReader::becomeLong() {
  const std::size_t index = long_.size();
  long_.push_back({stringStart_, sourceStart_, 0, true});
  std::optional<std::string> key;
  if (keyed_ && listener_ != nullptr) {
    const std::string quoted = "\"" + lastString_ + "\"";
    if (auto doc = parse(quoted); doc && doc->root().kind == Kind::String)
      key = std::string(doc->root().text());
  }
  wanted_ = listener_ != nullptr &&
            listener_->begin(index, key ? std::optional<std::string_view>(*key) : std::nullopt, sourceStart_);
  if (wanted_) listener_->contents(std::string_view(out_).substr(stringStart_));
  out_.resize(stringStart_);
  out_ += '~';
  escape_.clear();
  state_ = State::Long;
}

void PiecewiseReader::inLongString(std::string_view piece, std::size_t& i) {
  const char* s = piece.data();
  const std::size_t n = piece.size();
  while (i < n) {
    if (!escape_.empty()) {
      // Finish an escape: \" \\ \/ \b \f \n \r \t or \u and four hex digits.
      const char e = s[i++];
      escape_ += e;
      const bool unicode = escape_[1] == 'u';
      if (escape_.size() == 2 ? !(unicode || isSimpleEscape(e)) : scan::hexValue(e) < 0) {
        out_ += escape_;  // the fault, as it stands
        stop();
        return;
      }
      if (!unicode || escape_.size() == 6) escape_.clear();
      continue;
    }
    const std::size_t j = scan::skipStringBody(s, n, i);
    if (wanted_ && j > i) listener_->contents({s + i, j - i});
    i = j;
    if (j == n) return;
    const char c = s[i++];
    if (c == '"') {
      out_ += '"';
      long_.back().end = at_ + j;
      if (wanted_) listener_->end();
      wanted_ = false;
      state_ = State::Outside;
      return;
    }
    if (c == '\\') {
      escape_ = "\\";
      if (long_.back().plain) {
        long_.back().plain = false;
        if (wanted_) listener_->escaped();
        wanted_ = false;
      }
      continue;
    }
    out_ += c;  // a control character: the fault, as it stands
    stop();
    return;
  }
}

const LongString* PiecewiseReader::longString(std::string_view view) const noexcept {
  if (view.size() != 1 || long_.empty()) return nullptr;
  const char* base = out_.data();
  if (std::less<const char*>()(view.data(), base) ||
      !std::less<const char*>()(view.data(), base + out_.size()))
    return nullptr;
  const auto offset = static_cast<std::size_t>(view.data() - base);
  auto it = std::lower_bound(long_.begin(), long_.end(), offset,
                             [](const LongString& ls, std::size_t o) { return ls.standIn < o; });
  if (it == long_.end() || it->standIn != offset) return nullptr;
  return &*it;
}

}  // namespace qorm2::json
