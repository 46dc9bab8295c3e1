// Texts read in pieces against the same texts read whole. The first byte sets
// the piece size (1 to 16) and the long-string threshold (0 to 15); the rest is
// the text. The stand-in must check exactly as the text does, putting its
// left-out strings back must give the text, and a listener must hear each of
// them as it stands. The same text decoded as base64 in those pieces must give
// the whole text's bytes or its error, and, where it is a string's valid
// contents, decoded as one in those pieces, the whole contents' text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/piecewise.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"

using namespace qorm2;

namespace {

// Hears every long string and checks that each passes as it stands.
struct Listener : json::StringListener {
  std::string_view source;
  std::string heard;
  std::uint64_t begin_ = 0;
  bool wanted = false;
  bool begin(std::size_t, std::optional<std::string_view>, std::uint64_t offset) override {
    heard.clear();
    begin_ = offset;
    wanted = true;
    return true;
  }
  void contents(std::string_view run) override {
    if (!wanted) std::abort();
    heard += run;
  }
  void escaped() override {
    if (!wanted) std::abort();
  }
  void end() override {
    if (!wanted || source.substr(begin_, heard.size()) != heard || source[begin_ + heard.size()] != '"')
      std::abort();
    wanted = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 15) + 1;
  const std::size_t threshold = data[0] >> 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  Listener listener;
  listener.source = text;
  json::PiecewiseReader reader(threshold, &listener);
  for (std::size_t at = 0; at < text.size() && !reader.done(); at += piece)
    reader.feed(text.substr(at, piece));
  reader.finish();
  auto whole = json::parse(text);
  auto standIn = json::parse(reader.standIn());
  if (whole.has_value() != standIn.has_value()) std::abort();
  if (!whole) {
    if (whole.error().message != standIn.error().message) std::abort();
  } else {
    std::string rebuilt;
    std::size_t from = 0;
    for (const json::LongString& ls : reader.longStrings()) {
      rebuilt += reader.standIn().substr(from, ls.standIn - from);
      rebuilt += text.substr(ls.begin, ls.end - ls.begin);
      from = ls.standIn + 1;
    }
    rebuilt += reader.standIn().substr(from);
    if (rebuilt != text) std::abort();
  }

  // Base64 in pieces.
  std::vector<std::uint8_t> want(base64DecodedMaxSize(text.size()));
  auto decoded = base64DecodeTo(text, want.data());
  std::vector<std::uint8_t> got(Base64PieceDecoder::maxOutput(text.size()) + 8);
  Base64PieceDecoder decoder;
  std::size_t n = 0;
  Result<std::size_t> r = 0;
  for (std::size_t at = 0; at < text.size() && r; at += piece) {
    r = decoder.feed(text.substr(at, piece), got.data() + n);
    if (r) n += *r;
  }
  if (r) r = decoder.finish(got.data() + n);
  if (r) n += *r;
  if (r.has_value() != decoded.has_value()) std::abort();
  if (!r) {
    if (r.error().message != decoded.error().message) std::abort();
  } else if (n != *decoded || (n > 0 && std::memcmp(got.data(), want.data(), n) != 0)) {
    std::abort();
  }

  // String contents in pieces, where the text is a valid string's contents.
  if (!json::parse("\"" + std::string(text) + "\"")) return 0;
  std::string wholeText;
  json::appendStringContents(text, wholeText);
  json::StringDecoder strings;
  std::string gotText;
  for (std::size_t at = 0; at < text.size(); at += piece) strings.feed(text.substr(at, piece), gotText);
  strings.finish(gotText);
  if (gotText != wholeText) std::abort();
  // And base64 in such a string, escapes included.
  std::vector<std::uint8_t> wantBytes(base64DecodedMaxSize(wholeText.size()) + 8);
  auto wholeBytes = base64DecodeTo(wholeText, wantBytes.data());
  std::vector<std::uint8_t> gotBytes(wholeText.size() + 64);
  json::StringBase64Decoder inString;
  inString.escapes();
  n = 0;
  r = 0;
  for (std::size_t at = 0; at < text.size() && r; at += piece) {
    r = inString.feed(text.substr(at, piece), gotBytes.data() + n);
    if (r) n += *r;
  }
  if (r) r = inString.finish(gotBytes.data() + n);
  if (r) n += *r;
  if (r.has_value() != wholeBytes.has_value()) std::abort();
  if (!r) {
    if (r.error().message != wholeBytes.error().message) std::abort();
  } else if (n != *wholeBytes || (n > 0 && std::memcmp(gotBytes.data(), wantBytes.data(), n) != 0)) {
    std::abort();
  }
  return 0;
}
