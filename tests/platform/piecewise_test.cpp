// Texts read in pieces: the stand-in checks exactly as the whole text does, the
// left-out strings are found again, and string contents and base64 decoded in
// pieces give what the whole would, errors included.
#include "platform/json/piecewise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/text/base64.h"

namespace qorm2 {
namespace {

std::string outcome(const Result<json::Document>& doc) { return doc ? "ok" : doc.error().message; }

// Feeding stops as soon as the reader says it is done, but finish is called in every case; an
// empty text gets finish alone. The piece size must not be zero, or the loop would not advance.
json::PiecewiseReader readInPieces(std::string_view text, std::size_t piece, std::size_t threshold,
                                   json::StringListener* listener = nullptr) {
  json::PiecewiseReader reader(threshold, listener);
  for (std::size_t at = 0; at < text.size() && !reader.done(); at += piece)
    reader.feed(text.substr(at, piece));
  reader.finish();
  return reader;
}

TEST(PiecewiseReader, StandInChecksAsTheWholeTextInAnyPieces) {
  const std::string l(20, 'A');  // long for a threshold of 8
  const std::vector<std::string> texts = {
      R"({"a":")" + l + R"(","b":[1,"x"],"c":")" + l + R"("})",
      R"({"a":")" + l + R"(\n\u00e9\/)" + l + R"("})",
      R"({"a":")" + l + R"(\x"})",
      R"({"a":")" + l + R"(\u12G4"})",
      R"({"a":")" + l + R"(\u12)",
      R"({"a":")" + l + R"(\)",
      "{\"a\":\"" + l + "\x01\"}",
      "{\"a\":\"" + l.substr(0, 4) + "\x01" + l + "\"}",
      R"({"a":")" + l,
      R"({")" + l + R"(":1})",
      R"({"a" ")" + l + R"("})",
      R"({"a":")" + l + R"("} x)",
      R"([[")" + l + R"(",{"k":")" + l + R"("}],3.5e1,true,null])",
      R"({"e\u0061":")" + l + R"(\"\\"})",
      R"(")" + l + R"(")",
      "",
      "  ",
      R"({"a":"short","b":)",
      R"({"a":"\u0041)" + l + R"(","b":"\/)" + l + l + R"(\""})",
      R"({"a":"\u00)" + l + R"("})",
      R"({"a":"x\q)" + l + R"("})",
      "{\"a\":\"\\n" + l + "\x01\"}",
  };
  for (const std::string& text : texts) {
    const auto whole = json::parse(text);
    for (std::size_t piece : {1, 2, 3, 5, 7, 64, 100000}) {
      auto reader = readInPieces(text, piece, 8);
      const auto standIn = json::parse(reader.standIn());
      ASSERT_EQ(outcome(standIn), outcome(whole)) << text << " in pieces of " << piece;
      if (!whole) continue;
      // Putting every left-out string back gives the text again.
      std::string rebuilt;
      std::size_t from = 0;
      for (const json::LongString& ls : reader.longStrings()) {
        rebuilt += reader.standIn().substr(from, ls.standIn - from);
        rebuilt += text.substr(ls.begin, ls.end - ls.begin);
        from = ls.standIn + 1;
      }
      rebuilt += reader.standIn().substr(from);
      EXPECT_EQ(rebuilt, text) << "in pieces of " << piece;
      // Escapes do not keep a long string in the stand-in.
      if (text.size() > 60) {
        // The first text has 67 characters; with both runs of 20 letters down to one byte each, 29
        // remain. Keeping even one run would give 48 and fail.
        EXPECT_LT(reader.standIn().size(), 40u) << text;
      }
    }
  }
}

// Heard collects what a listener is told.
struct Heard : json::StringListener {
  std::vector<std::string> keys;
  std::string text;
  bool escaped_ = false;
  int ends = 0;
  // The answer tells the reader whether this string's contents are wanted. The key is recorded
  // before that, so refused strings show up in keys too, with "-" for a string that has no key.
  bool begin(std::size_t, std::optional<std::string_view> key, std::uint64_t) override {
    keys.emplace_back(key ? *key : "-");
    return key && *key == "Ciphertext_B64";
  }
  void contents(std::string_view run) override { text += run; }
  void escaped() override { escaped_ = true; }
  void end() override { ++ends; }
};

TEST(PiecewiseReader, ListenerHearsLongStringsWithTheirKeys) {
  const std::string data(40, 'Q');
  const std::string text = R"([")" + data + R"(", {"x" : ")" + data + R"(", "Ciphert\u0065xt_B64":  ")" +
                           data + R"("}, {"Ciphertext_B64":")" + data + R"(\/"}])";
  for (std::size_t piece : {1, 4, 1000}) {
    Heard heard;
    // The escaped key is 19 characters as written, below the threshold of 24, while the data
    // strings have 40.
    auto reader = readInPieces(text, piece, 24, &heard);  // the escaped key stays short
    ASSERT_TRUE(json::parse(reader.standIn()).has_value());
    EXPECT_EQ(heard.keys, (std::vector<std::string>{"-", "x", "Ciphertext_B64", "Ciphertext_B64"}));
    // Both wanted strings were heard as they stand, the second's escape included.
    EXPECT_EQ(heard.text, data + data + "\\/");
    EXPECT_TRUE(heard.escaped_);
    // Four strings began but only the two accepted ones are ended.
    EXPECT_EQ(heard.ends, 2);
    EXPECT_FALSE(reader.longStrings()[3].plain);
  }
}

TEST(Base64PieceDecoder, DecodesAndFailsAsTheWholeText) {
  const std::vector<std::string> texts = {
      "",
      "QUJD",
      "QUJDRA==",
      "QUJDREU=",
      "QUJDREVG",
      "QUJ",
      "QUJDR",
      "QU=D",
      "QUJD==",
      "QUJDRA==QUJD",
      "QUJDRA=",
      "QUJDRA=x",
      "QU!D",
      "QUJDREVGR0hJ*",
      "QUJDREVGR0hJSktM",
      "QUJDRE==",
      "QUJD\xc3\xa9",
      // Line breaks shift the groups and may stand anywhere, also around padding.
      "QU\r\nJD",
      "\nQUJDRA==\r\n",
      "QUJDRA=\n=",
      "QUJDRA=\nx",
      "QUJDRA=\n",
      "QUJDR\nA==QQ",
      "QUJD\nQUJD\r\nQUJ",
      "\r\n\r\n",
      "Q\nU=\n=",
      "QUJ=\n\nQ",
      "QU\nJDREVGR0hJSktMTU5PUFFSU1RVVldY",
  };
  for (const std::string& text : texts) {
    std::vector<std::uint8_t> want(base64DecodedMaxSize(text.size()));
    const auto whole = base64DecodeTo(text, want.data());
    for (std::size_t piece = 1; piece <= 6; ++piece) {
      Base64PieceDecoder decoder;
      // Sized for the whole text, because the output of all the feeds is gathered here one after
      // another.
      std::vector<std::uint8_t> got(Base64PieceDecoder::maxOutput(text.size()) + 8);
      std::size_t n = 0;
      Result<std::size_t> r = 0;
      for (std::size_t at = 0; at < text.size() && r; at += piece) {
        // The result counts only the bytes of this call, so n has to advance before the next piece
        // is written.
        r = decoder.feed(std::string_view(text).substr(at, piece), got.data() + n);
        if (r) n += *r;
      }
      // Only finish can tell that a text such as QUJ stops inside a group of four. It is skipped
      // after a failed feed, so that the first error is the one compared.
      if (r) r = decoder.finish(got.data() + n);
      if (r) n += *r;
      ASSERT_EQ(r.has_value(), whole.has_value()) << text << " in pieces of " << piece;
      if (whole) {
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n),
                  std::vector<std::uint8_t>(want.begin(), want.begin() + *whole))
            << text;
      } else {
        EXPECT_EQ(r.error().message, whole.error().message) << text << " in pieces of " << piece;
      }
    }
  }
}

// Contents cut anywhere decode as the whole does: escapes, surrogate pairs and
// lone surrogates, and UTF-8 sequences, valid or not, cut by a piece's end.
TEST(StringDecoder, DecodesAsTheWholeContentsInAnyPieces) {
  const std::vector<std::string> contents = {
      "",
      "plain text",
      R"(a\"b\\c\/d\b\f\n\r\t)",
      R"(\u0041\u00e9\u20ac\ud83d\ude00x)",
      R"(\ud83d\u0041\ude00\ud83d)",
      R"(\ud800\ud800\udc00)",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xc3 \xe2\x82 \xf0\x9f\x98 \xff\xfe \x80 \xed\xa0\x80 \xe2\x82",
      R"(\ud83d)",
      "QUJD" + std::string(100, 'x') + R"(\r\n)" + std::string(50, 'y'),
  };
  for (const std::string& text : contents) {
    std::string whole;
    json::appendStringContents(text, whole);
    for (std::size_t piece : {1, 2, 3, 5, 7, 11, 13, 1000}) {
      json::StringDecoder decoder;
      std::string got;
      for (std::size_t at = 0; at < text.size(); at += piece)
        decoder.feed(std::string_view(text).substr(at, piece), got);
      decoder.finish(got);
      EXPECT_EQ(got, whole) << text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace qorm2
