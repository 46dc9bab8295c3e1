#include "platform/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace qorm2 {
namespace {

TEST(EscapeControls, ControlsAreShownAndEverythingElseIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"", ""},
      {"tab\there", "tab\\x09here"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},  // OSC 52 clipboard write
      {"line\nforged", "line\\x0aforged"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},              // U+009B written in UTF-8
      {"nel\xc2\x85", "nel\\u0085"},                     // U+0085
      {"lone\x9b", "lone\\x9b"},                        // a bare C1 byte
      {"\xc3\xa9t\xc3\xa9 \xc5\x91 \xe2\x82\xac \xf0\x9f\x94\x91", "\xc3\xa9t\xc3\xa9 \xc5\x91 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                  // U+00A0 is no control
      {"bad\xff\xfe", "bad\xff\xfe"},                    // invalid, but no control: kept
      {"\xe0\x80\x9b", "\xe0\\x80\\x9b"},                // overlong: its C1-range bytes are lone bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << in;
}

}  // namespace
}  // namespace qorm2
