/*
 * Checks the Go-style quoting functions and the UTF-8 encoder and decoder against fixed tables and
 * the whole code point range. The quoting tests compare complete literals, delimiters included.
 * The UTF-8 test feeds what append produces straight into decode, then gives decode byte sequences
 * it must reject.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace qorm2 {
namespace {

TEST(QuoteGoStringTest, EscapesLikeStrconvQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\""},  // é — 😀 kept
      {"\xc2\x85\xc2\xa0\xc2\xad", "\"\\u0085\\u00a0\\u00ad\""},  // NEL, no-break space, soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xa8\xee\x80\x80", "\"\\u200b\\u2028\\ue000\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                       // U+FFFD itself is printable
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                    // a tag character
      {"\xf0\x90\x80", "\"\\xf0\\x90\\x80\""},                    // cut short
      {"\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},  // overlong, surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},           // above U+10FFFF
      {"\xcd\xb8", "\"\\u0378\""},                                // unassigned
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoteGoString(text), quoted);
}

TEST(QuoteGoRuneTest, EscapesLikeStrconvQuoteRune) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'a', "'a'"},     {U'\'', "'\\''"},     {U'"', "'\"'"},           {U'\\', "'\\\\'"},
      {U'\n', "'\\n'"}, {0x00, "'\\x00'"},     {0x7f, "'\\x7f'"},         {0x9b, "'\\u009b'"},
      {0xad, "'\\u00ad'"}, {0xe9, "'\xc3\xa9'"}, {0xff, "'\xc3\xbf'"},   {0xe0001, "'\\U000e0001'"},
  };
  for (const auto& [c, quoted] : cases) EXPECT_EQ(quoteGoRune(c), quoted) << static_cast<unsigned>(c);
}

// Every code point survives append then decode, and exactly the surrogates and
// the values beyond U+10FFFF have no well-formed sequence.
TEST(Utf8Test, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    utf8::append(text, c);
    const utf8::Decoded d = utf8::decode(text);
    // ASSERT ends the test at the first mismatch, so a broken codec does not report a failure for
    // each of over a million values.
    ASSERT_EQ(d.CodePoint, c);
    ASSERT_EQ(d.Length, text.size()) << static_cast<unsigned>(c);
  }
  // Several entries sit right at a limit: e0 9f bf would be an overlong U+07FF, and ed bf bf would
  // be the surrogate U+DFFF.
  const std::vector<std::string> malformed = {
      "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe2\x82", "\xf0\x9f\x98",
  };
  // A Length of zero is how decode reports malformed input.
  for (const auto& text : malformed) EXPECT_EQ(utf8::decode(text).Length, 0u) << text.size();
}

}  // namespace
}  // namespace qorm2
