// Media-type sniffing: the WHATWG MIME Sniffing "rules for identifying an unknown
// MIME type" (scriptable types allowed), in the order and with the result strings
// that Go's net/http.DetectContentType uses.
#include "container/mime_sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qorm2 {
namespace {

// Only the first 512 bytes ever take part in the decision.
constexpr std::size_t sniffWindow = 512;

enum class Rule {
  Html,    // case-insensitive tag after leading white space, then a tag-terminating byte
  Masked,  // (data & mask) == pattern at the start; an empty mask means all ones
  Mp4,     // an "ftyp" box naming an "mp4" brand
};

struct Signature {
  Rule rule;
  std::string_view pattern;
  std::string_view mask;
  bool skipSpace;  // match after the leading white space
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// The order matters: the first signature that matches decides.
constexpr auto signatures = std::to_array<Signature>({
    {Rule::Html, "<!DOCTYPE HTML", "", true, htmlType},
    {Rule::Html, "<HTML", "", true, htmlType},
    {Rule::Html, "<HEAD", "", true, htmlType},
    {Rule::Html, "<SCRIPT", "", true, htmlType},
    {Rule::Html, "<IFRAME", "", true, htmlType},
    {Rule::Html, "<H1", "", true, htmlType},
    {Rule::Html, "<DIV", "", true, htmlType},
    {Rule::Html, "<FONT", "", true, htmlType},
    {Rule::Html, "<TABLE", "", true, htmlType},
    {Rule::Html, "<A", "", true, htmlType},
    {Rule::Html, "<STYLE", "", true, htmlType},
    {Rule::Html, "<TITLE", "", true, htmlType},
    {Rule::Html, "<B", "", true, htmlType},
    {Rule::Html, "<BODY", "", true, htmlType},
    {Rule::Html, "<BR", "", true, htmlType},
    {Rule::Html, "<P", "", true, htmlType},
    {Rule::Html, "<!--", "", true, htmlType},
    {Rule::Masked, "<?xml", "", true, "text/xml; charset=utf-8"},
    {Rule::Masked, "%PDF-", "", false, "application/pdf"},
    {Rule::Masked, "%!PS-Adobe-", "", false, "application/postscript"},

    // Byte order marks; the two bytes after a UTF-16 mark must be present but may be anything.
    {Rule::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Rule::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Rule::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},

    // Images.
    {Rule::Masked, "\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    {Rule::Masked, "\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    {Rule::Masked, "BM", "", false, "image/bmp"},
    {Rule::Masked, "GIF87a", "", false, "image/gif"},
    {Rule::Masked, "GIF89a", "", false, "image/gif"},
    {Rule::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Rule::Masked, "\x89PNG\r\n\x1A\n", "", false, "image/png"},
    {Rule::Masked, "\xFF\xD8\xFF", "", false, "image/jpeg"},

    // Audio and video.
    {Rule::Masked, ".snd", "", false, "audio/basic"},
    {Rule::Masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Rule::Masked, "ID3", "", false, "audio/mpeg"},
    {Rule::Masked, "OggS\x00"sv, "", false, "application/ogg"},
    {Rule::Masked, "MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    {Rule::Masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Rule::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {Rule::Mp4, "", "", false, "video/mp4"},
    {Rule::Masked, "\x1A\x45\xDF\xA3", "", false, "video/webm"},

    // Fonts. Embedded OpenType: 34 bytes of anything, then "LP".
    {Rule::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Rule::Masked, "\x00\x01\x00\x00"sv, "", false, "font/ttf"},
    {Rule::Masked, "OTTO", "", false, "font/otf"},
    {Rule::Masked, "ttcf", "", false, "font/collection"},
    {Rule::Masked, "wOFF", "", false, "font/woff"},
    {Rule::Masked, "wOF2", "", false, "font/woff2"},

    // Archives. RAR uses RAR Labs' signatures ("Rar!"), which real files carry.
    {Rule::Masked, "\x1F\x8B\x08", "", false, "application/x-gzip"},
    {Rule::Masked, "PK\x03\x04", "", false, "application/zip"},
    {Rule::Masked, "Rar!\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
    {Rule::Masked, "Rar!\x1A\x07\x01\x00"sv, "", false, "application/x-rar-compressed"},
    {Rule::Masked,
     "\x00"
     "asm"sv,
     "", false, "application/wasm"},
});

// Every mask must cover its pattern; a mistyped escape in the table shows up here.
constexpr bool masksFitPatterns() {
  for (const Signature& sig : signatures) {
    if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns());

bool isSpace(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' '; }

bool matchMasked(ByteView data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    auto mask = sig.mask.empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(sig.mask[i]);
    if ((data[i] & mask) != static_cast<std::uint8_t>(sig.pattern[i])) return false;
  }
  return true;
}

// matchHtml compares letters without regard to case (the patterns are upper case)
// and requires a space or ">" right after the tag.
bool matchHtml(ByteView data, const Signature& sig) {
  if (data.size() < sig.pattern.size() + 1) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    std::uint8_t b = data[i];
    auto want = static_cast<std::uint8_t>(sig.pattern[i]);
    if (want >= 'A' && want <= 'Z') b &= 0xDF;
    if (b != want) return false;
  }
  std::uint8_t end = data[sig.pattern.size()];
  return end == ' ' || end == '>';
}

// matchMp4 reads the first box: a big-endian size that is a multiple of 4 and fits
// in the data, the type "ftyp", and a brand starting "mp4" among the major brand
// (offset 8) and the compatible brands (offset 16 on; offset 12 is the version).
bool matchMp4(ByteView data) {
  if (data.size() < 12) return false;
  std::size_t boxSize = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                        (std::size_t{data[2]} << 8) | std::size_t{data[3]};
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (asText(data.subspan(4, 4)) != "ftyp") return false;
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;
    if (asText(data.subspan(at, 3)) == "mp4") return true;
  }
  return false;
}

// isBinaryByte marks the control bytes that never occur in text.
bool isBinaryByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string sniffMediaType(ByteView data) {
  data = data.first(std::min(data.size(), sniffWindow));
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSpace(data[firstNonSpace])) ++firstNonSpace;
  const ByteView trimmed = data.subspan(firstNonSpace);

  for (const Signature& sig : signatures) {
    ByteView view = sig.skipSpace ? trimmed : data;
    bool hit = false;
    switch (sig.rule) {
      case Rule::Html:
        hit = matchHtml(view, sig);
        break;
      case Rule::Masked:
        hit = matchMasked(view, sig);
        break;
      case Rule::Mp4:
        hit = matchMp4(view);
        break;
    }
    if (hit) return std::string(sig.type);
  }
  if (std::none_of(data.begin(), data.end(), isBinaryByte)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace qorm2
