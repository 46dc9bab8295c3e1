#include "platform/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace qorm2 {
namespace {

TEST(EscapeControls, ControlsBidiAndInvalidBytesAreShownAndEverythingElseIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"", ""},
      {"tab\there", "tab\\x09here"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},  // OSC 52 clipboard write
      {"line\nforged", "line\\x0aforged"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},               // U+009B written in UTF-8
      {"nel\xc2\x85", "nel\\u0085"},  // U+0085
      {"lone\x9b", "lone\\x9b"},      // a bare C1 byte
      {"\xc3\xa9t\xc3\xa9 \xc5\x91 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\xc3\xa9t\xc3\xa9 \xc5\x91 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},     // U+00A0 is no control
      {"bad\xff\xfe", "bad\\xff\\xfe"},     // not UTF-8: every byte shown
      {"\xe0\x80\x9b", "\\xe0\\x80\\x9b"},  // overlong: three lone bytes
      {"caf\xe9.txt", "caf\\xe9.txt"},      // Latin-1, as an old disk names it
      {"cut\xe2\x82", "cut\\xe2\\x82"},     // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      // Bidirectional controls: the name of an invoice that shows as "invoicefdp.exe".
      {"invoice\xe2\x80\xae"
       "exe.pdf",
       "invoice\\u202eexe.pdf"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Their neighbours are ordinary characters: zero-width joiner, en dash, word joiner.
      {"\xe2\x80\x8d\xe2\x80\x93\xe2\x81\xa0", "\xe2\x80\x8d\xe2\x80\x93\xe2\x81\xa0"},
      {"\xd8\x9b", "\xd8\x9b"},  // U+061B, Arabic semicolon
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << in;
}

}  // namespace
}  // namespace qorm2
