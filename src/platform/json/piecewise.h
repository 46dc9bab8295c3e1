// Reading a JSON text that arrives in pieces and may be too large to hold, when
// what is too large is a few long strings (the base64 text of a file).
//
// PiecewiseReader keeps a stand-in of the text: the text itself, except that the
// contents of every string longer than a threshold are left out and the string
// reads "~". Checking the stand-in with parse() gives exactly the answer that
// checking the whole text would, because a string is left out only once all of
// its contents are known to be valid, and the reader stops at the first fault it
// finds inside a string with the faulty bytes kept, so parse() reports them the
// same way. A string's escapes do not keep it in the stand-in: the stand-in stays
// small whatever the strings hold. Records bound from the stand-in tell, by where their views point, which
// string was left out (longString()); the caller reads those from the source
// again if it needs them, or has heard their contents pass (StringListener).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/base64.h"

namespace qorm2::json {

// LongString is a string left out of the stand-in.
struct LongString {
  std::size_t standIn = 0;  // offset of its "~" in the stand-in text
  std::uint64_t begin = 0;  // its contents in the source: [begin, end)
  std::uint64_t end = 0;
  bool plain = true;  // no escape in it: the contents are the source bytes
};

// StringListener hears a long string's contents as they pass.
class StringListener {
 public:
  virtual ~StringListener() = default;
  // begin is told that string `index` became long; key is its member key (as
  // decoded) when it follows `"key":`. Returns whether it wants the contents.
  virtual bool begin(std::size_t index, std::optional<std::string_view> key, std::uint64_t sourceOffset) = 0;
  // contents gives the next bytes of the contents as they stand in the source,
  // escape sequences included (a sequence may be cut between two runs).
  virtual void contents(std::string_view run) = 0;
  // escaped is told once, before the first run that holds a backslash: from
  // there on the contents are not the string's text as they stand.
  virtual void escaped() = 0;
  // end says the closing quote was read.
  virtual void end() = 0;
};

class PiecewiseReader {
 public:
  // Strings with more than `threshold` bytes of contents are left out.
  explicit PiecewiseReader(std::size_t threshold = 16384, StringListener* listener = nullptr)
      : threshold_(threshold), listener_(listener) {}
  // setListener replaces the listener (nullptr: none) for the strings to come.
  void setListener(StringListener* listener) noexcept { listener_ = listener; }

  // feed reads the next piece of the text.
  void feed(std::string_view piece);
  // finish ends the text.
  void finish();
  // skipTo jumps to source offset `to` inside a long string without escapes
  // (so far), whose contents up to there are taken to be plain: no quote,
  // backslash or control character, which the caller checks some other way.
  // The next piece fed starts at `to`. Returns false, and skips nothing, when
  // the reader is not inside such a string or `to` lies behind it.
  bool skipTo(std::uint64_t to);
  // inLongString tells whether the reader is inside a long string, and which.
  std::optional<std::size_t> inLongString() const noexcept;
  // done is true once the stand-in is settled: the text held a fault that the
  // stand-in shows, and the rest of the text need not be read.
  bool done() const noexcept { return stopped_; }

  const std::string& standIn() const noexcept { return out_; }
  const std::vector<LongString>& longStrings() const noexcept { return long_; }
  // longString finds the long string that a view from a Document of standIn()
  // stands for, or nullptr.
  const LongString* longString(std::string_view view) const noexcept;

 private:
  enum class State { Outside, String };
  void outside(std::string_view piece, std::size_t& i);
  void shortString(std::string_view piece, std::size_t& i);
  void inLongString(std::string_view piece, std::size_t& i);
  bool escapeByte(char c);
  void becomeLong();
  void endString(std::uint64_t closingQuote);
  void stop() { stopped_ = true; }

  std::size_t threshold_;
  StringListener* listener_;
  std::string out_;
  std::vector<LongString> long_;
  State state_ = State::Outside;
  std::uint64_t at_ = 0;         // source offset of the current piece's start
  std::size_t stringStart_ = 0;  // stand-in offset of the current string's contents
  std::uint64_t sourceStart_ = 0;
  bool longNow_ = false;     // the current string is left out of the stand-in
  bool escapedNow_ = false;  // the current string holds an escape
  std::string escape_;       // an escape begun and not yet complete
  bool wanted_ = false;      // the listener takes the current long string's contents
  bool stopped_ = false;
  // Key tracking: the last short string, and whether a colon followed it.
  std::string lastString_;
  bool lastWasString_ = false;
  bool afterColon_ = false;
  bool keyed_ = false;  // the current string follows `"key":`
};

// StringDecoder decodes a string's contents (the bytes between its quotes, as
// they stand in a checked text) arriving in pieces cut anywhere, with the result
// appendStringContents gives for the pieces joined. Plain runs are copied at the
// speed of the reader's scans; an escape or UTF-8 sequence cut by the end of a
// piece is held until the next one completes it.
class StringDecoder {
 public:
  // feed appends to out what it can decode of the contents so far.
  void feed(std::string_view piece, std::string& out);
  // finish ends the contents and appends the rest.
  void finish(std::string& out);

 private:
  std::string held_;
};

// StringBase64Decoder decodes the base64 text that a string holds, from the
// string's contents as they stand in the source (escapes included), arriving in
// pieces: the bytes and the error (offsets in the decoded text) are those of
// base64-decoding the string's text.
class StringBase64Decoder {
 public:
  // maxOutput bounds what one feed() of n bytes writes.
  static constexpr std::size_t maxOutput(std::size_t n) noexcept { return n / 4 * 3 + 12; }
  // escapes says the contents may hold escapes from here on; it must be told
  // before the first piece that holds a backslash.
  void escapes() noexcept { escaped_ = true; }
  [[nodiscard]] Result<std::size_t> feed(std::string_view raw, std::uint8_t* out);
  [[nodiscard]] Result<std::size_t> finish(std::uint8_t* out);

 private:
  bool escaped_ = false;
  StringDecoder text_;
  std::string scratch_;
  Base64PieceDecoder base64_;
};

}  // namespace qorm2::json
