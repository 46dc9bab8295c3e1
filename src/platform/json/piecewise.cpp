// The piecewise reader: a byte-level scan that follows strings only (where they
// open and close, and their escapes), which is all that finding long strings
// needs; everything else is left to parse() on the stand-in.
#include "platform/json/piecewise.h"

#include <algorithm>
#include <functional>

#include "platform/json/reader.h"
#include "platform/json/scan.h"
#include "platform/text/utf8.h"

namespace qorm2::json {
namespace {

bool isSimpleEscape(char e) noexcept {
  return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
}

// beginsLongerSequence tells whether p[0, n) is the start of a well-formed UTF-8
// sequence of more than n bytes.
bool beginsLongerSequence(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char c = p[0];
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c == 0xe0) {
    length = 3, lo = 0xa0;
  } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
    length = 3;
  } else if (c == 0xed) {
    length = 3, hi = 0x9f;
  } else if (c == 0xf0) {
    length = 4, lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    length = 4;
  } else if (c == 0xf4) {
    length = 4, hi = 0x8f;
  }
  if (n >= length) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if (p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xbf)) return false;
  }
  return true;
}

unsigned hex4(const char* s) noexcept {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) v = v << 4 | static_cast<unsigned>(scan::hexValue(s[k]) & 15);
  return v;
}

// elementLength is the length of the element that starts s[0, n) as
// appendStringContents takes it: a byte, an escape, a surrogate pair, a UTF-8
// sequence or a byte that stands for U+FFFD. It is 0 when the element may go on
// past n (unless final: the contents end at n).
std::size_t elementLength(const char* s, std::size_t n, bool final) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  if (u[0] >= 0x80) {
    if (const std::size_t len = utf8::sequenceLength(u, n); len != 0) return len;
    return !final && beginsLongerSequence(u, n) ? 0 : 1;
  }
  if (s[0] != '\\') return 1;
  if (n < 2) return final ? n : 0;
  if (s[1] != 'u') return 2;
  if (n < 6) return final ? n : 0;
  // A high surrogate pairs with a low one that follows it as an escape.
  const unsigned high = hex4(s + 2);
  if (high < 0xd800 || high >= 0xdc00) return 6;
  if ((n > 6 && s[6] != '\\') || (n > 7 && s[7] != 'u')) return 6;
  if (n < 12) return final ? 6 : 0;
  const unsigned low = hex4(s + 8);
  return low >= 0xdc00 && low < 0xe000 ? 12 : 6;
}

}  // namespace

void PiecewiseReader::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && !stopped_) {
    if (state_ == State::Outside) {
      outside(piece, i);
    } else if (longNow_) {
      inLongString(piece, i);
    } else {
      shortString(piece, i);
    }
  }
  at_ += piece.size();
}

void PiecewiseReader::finish() {
  // An escape cut by the end of the text is shown as it is: parse() reports it.
  if (!stopped_ && state_ == State::String && longNow_) out_ += escape_;
  stopped_ = true;
}

bool PiecewiseReader::skipTo(std::uint64_t to) {
  if (stopped_ || state_ != State::String || !longNow_ || escapedNow_ || !escape_.empty() || to < at_)
    return false;
  at_ = to;
  return true;
}

std::optional<std::size_t> PiecewiseReader::inLongString() const noexcept {
  if (stopped_ || state_ != State::String || !longNow_) return std::nullopt;
  return long_.size() - 1;
}

void PiecewiseReader::outside(std::string_view piece, std::size_t& i) {
  while (i < piece.size()) {
    const char c = piece[i++];
    out_ += c;
    if (c == '"') {
      state_ = State::String;
      stringStart_ = out_.size();
      sourceStart_ = at_ + i;
      longNow_ = escapedNow_ = false;
      escape_.clear();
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

// escapeByte takes the next byte of the escape in escape_ and returns whether
// the escape is still valid: \" \\ \/ \b \f \n \r \t, or \u and four hex digits.
bool PiecewiseReader::escapeByte(char c) {
  escape_ += c;
  if (escape_.size() == 2) {
    if (c == 'u') return true;
    if (!isSimpleEscape(c)) return false;
    escape_.clear();
    return true;
  }
  if (scan::hexValue(c) < 0) return false;
  if (escape_.size() == 6) escape_.clear();
  return true;
}

// A string is kept in the stand-in as it stands until it is longer than the
// threshold; a fault in it (a control character, a bad escape) stops the
// reading with the faulty byte kept.
void PiecewiseReader::shortString(std::string_view piece, std::size_t& i) {
  const char* s = piece.data();
  const std::size_t n = piece.size();
  while (i < n) {
    if (!escape_.empty()) {
      const char c = s[i++];
      out_ += c;
      if (!escapeByte(c)) return stop();
      continue;
    }
    const std::size_t have = out_.size() - stringStart_;
    if (have > threshold_) return becomeLong();
    const std::size_t limit = std::min(n, i + (threshold_ + 1 - have));
    const std::size_t j = scan::skipStringBody(s, limit, i);
    out_.append(s + i, j - i);
    i = j;
    if (j == limit) continue;
    const char c = s[i++];
    out_ += c;
    if (c == '"') {
      lastString_.assign(out_, stringStart_, out_.size() - 1 - stringStart_);
      lastWasString_ = true;
      state_ = State::Outside;
      return;
    }
    if (c != '\\') return stop();  // a control character
    escapedNow_ = true;
    escape_ = "\\";
  }
}

void PiecewiseReader::becomeLong() {
  const std::size_t index = long_.size();
  long_.push_back({stringStart_, sourceStart_, 0, !escapedNow_});
  std::optional<std::string> key;
  if (keyed_ && listener_ != nullptr) {
    const std::string quoted = "\"" + lastString_ + "\"";
    if (auto doc = parse(quoted); doc && doc->root().kind == Kind::String)
      key = std::string(doc->root().text());
  }
  wanted_ = listener_ != nullptr &&
            listener_->begin(index, key ? std::optional<std::string_view>(*key) : std::nullopt, sourceStart_);
  if (wanted_) {
    if (escapedNow_) listener_->escaped();
    listener_->contents(std::string_view(out_).substr(stringStart_));
  }
  out_.resize(stringStart_);
  out_ += '~';
  longNow_ = true;
}

void PiecewiseReader::inLongString(std::string_view piece, std::size_t& i) {
  const char* s = piece.data();
  const std::size_t n = piece.size();
  while (i < n) {
    if (!escape_.empty()) {
      if (!escapeByte(s[i])) {
        out_ += escape_;  // the fault, as it stands
        return stop();
      }
      if (wanted_) listener_->contents({s + i, 1});
      ++i;
      continue;
    }
    const std::size_t j = scan::skipStringBody(s, n, i);
    if (wanted_ && j > i) listener_->contents({s + i, j - i});
    i = j;
    if (j == n) return;
    const char c = s[i++];
    if (c == '"') return endString(at_ + j);
    if (c != '\\') {
      out_ += c;  // a control character: the fault, as it stands
      return stop();
    }
    if (!escapedNow_) {
      escapedNow_ = true;
      if (wanted_) listener_->escaped();
    }
    escape_ = "\\";
    if (wanted_) listener_->contents({s + j, 1});
  }
}

void PiecewiseReader::endString(std::uint64_t closingQuote) {
  out_ += '"';
  LongString& ls = long_.back();
  ls.end = closingQuote;
  ls.plain = !escapedNow_;
  if (wanted_) listener_->end();
  wanted_ = false;
  longNow_ = false;
  state_ = State::Outside;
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

void StringDecoder::feed(std::string_view piece, std::string& out) {
  std::size_t i = 0;
  // What was held from the last piece is completed a byte at a time.
  while (!held_.empty()) {
    if (const std::size_t len = elementLength(held_.data(), held_.size(), false); len != 0) {
      appendStringContents(std::string_view(held_).substr(0, len), out);
      held_.erase(0, len);
      continue;
    }
    if (i == piece.size()) return;
    held_ += piece[i++];
  }
  const char* s = piece.data();
  const std::size_t n = piece.size();
  while (i < n) {
    const std::size_t j = scan::skipPlainRun(s, n, i);
    out.append(s + i, j - i);
    i = j;
    if (i == n) break;
    const std::size_t len = elementLength(s + i, n - i, false);
    if (len == 0) {
      held_.assign(s + i, n - i);
      break;
    }
    appendStringContents({s + i, len}, out);
    i += len;
  }
}

void StringDecoder::finish(std::string& out) {
  while (!held_.empty()) {
    // Only contents that were never checked end inside an escape: shown as they stand.
    if (held_[0] == '\\' && (held_.size() < 2 || (held_[1] == 'u' && held_.size() < 6))) {
      out += held_;
      held_.clear();
      return;
    }
    const std::size_t len = elementLength(held_.data(), held_.size(), true);
    appendStringContents(std::string_view(held_).substr(0, len), out);
    held_.erase(0, len);
  }
}

Result<std::size_t> StringBase64Decoder::feed(std::string_view raw, std::uint8_t* out) {
  if (!escaped_) return base64_.feed(raw, out);
  scratch_.clear();
  text_.feed(raw, scratch_);
  return base64_.feed(scratch_, out);
}

Result<std::size_t> StringBase64Decoder::finish(std::uint8_t* out) {
  std::size_t written = 0;
  if (escaped_) {
    scratch_.clear();
    text_.finish(scratch_);
    auto n = base64_.feed(scratch_, out);
    if (!n) return n;
    written = *n;
  }
  auto n = base64_.finish(out + written);
  if (!n) return n;
  return written + *n;
}

}  // namespace qorm2::json
