/*
 * Checks the media type that sniffMediaType gives for the opening bytes of some data. One table
 * pairs signatures with near misses that differ in a single respect, such as a version byte, a
 * missing terminator or an offset. A near miss falls back to plain text or to binary depending on
 * whether it holds certain control bytes, and the second test fixes that set by trying every byte
 * value. The last test fixes the 512-byte window at its edges. Inputs pass through the sniff
 * helper, and mp4Box builds those that need a consistent size field.
 */
#include "container/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qorm2 {
namespace {

using namespace std::string_literals;

constexpr std::string_view plainText = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";
constexpr std::string_view html = "text/html; charset=utf-8";

// Takes a std::string so that zero bytes inside the data count towards its length.
std::string sniff(const std::string& data) { return sniffMediaType(asBytes(data)); }

// mp4Box builds a first box of the given size whose type is "ftyp", with brand
// written at offset `at` and zero bytes elsewhere.
std::string mp4Box(std::size_t size, std::size_t at, std::string_view brand) {
  std::string box(size, '\0');
  // The size is stored big-endian in the first four bytes: 516 becomes 00 00 02 04. It always
  // states the full size, so cutting the returned string short gives a box that claims more than
  // is there.
  box[0] = static_cast<char>(size >> 24);
  box[1] = static_cast<char>(size >> 16);
  box[2] = static_cast<char>(size >> 8);
  box[3] = static_cast<char>(size);
  box.replace(4, 4, "ftyp");
  // Needs at + brand.size() to be no more than size; otherwise the string grows and no longer
  // matches its size field.
  box.replace(at, brand.size(), brand);
  return box;
}

struct SniffCase {
  const char* name;
  std::string data;
  std::string_view type;
};

TEST(SniffMediaType, RecognisesEachSignatureFamily) {
  // Literals with zero bytes carry the s suffix, since conversion from a plain literal would stop
  // at the first zero. Some are split in two because a hex escape takes in every hex digit after
  // it: "\x00" directly followed by "asm" would read the "a" as part of the escape. The refused
  // mp4 boxes expect binary, not text, because their size field and padding contain zero bytes.
  const SniffCase cases[] = {
      {"empty", "", plainText},
      // HTML: any letter case, after leading white space, ended by a space or ">".
      {"html doctype", "<!DOCTYPE html><p>", html},
      {"html lower after space", " \t\r\n\x0C<html><body>", html},
      {"html mixed case, space end", "<HeAd title", html},
      {"html comment", "<!-- note -->", html},
      {"html one letter", "<p>text", html},
      {"html tag without terminator", "<html", plainText},
      {"html longer tag name", "<htmlx>", plainText},
      {"html other tag", "<span>", plainText},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after space", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", plainText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf only at offset 0", " %PDF-1.7", plainText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks need two more bytes after them, whatever they are.
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-16le bom alone", "\xFF\xFE", plainText},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // Images.
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"bmp", "BM6\x00"s, "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      // Audio and video.
      {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg needs version 0", "OggS\x01\x02"s, binary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\xFF\xFF\xFF\xFF"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", mp4Box(24, 8, "mp42"), "video/mp4"},
      {"mp4 compatible brand", mp4Box(24, 20, "mp41"), "video/mp4"},
      {"mp4 brand in version field", mp4Box(16, 12, "mp42"), binary},
      {"mp4 box size not a multiple of 4", mp4Box(22, 8, "mp42"), binary},
      {"mp4 box longer than data", mp4Box(24, 8, "mp42").substr(0, 20), binary},
      {"webm", "\x1A\x45\xDF\xA3\x9F", "video/webm"},
      // Fonts.
      {"eot", std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"otf", "OTTO\x00\x0A"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      // Archives and the rest.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"gzip needs deflate", "\x1F\x8B\x07\x00"s, binary},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"7z is not a listed signature", "7z\xBC\xAF\x27\x1C\x00\x04"s, binary},
  };
  for (const SniffCase& c : cases) EXPECT_EQ(sniff(c.data), c.type) << c.name;
}

TEST(SniffMediaType, TextUnlessAControlByteOutsideTheTextSetAppears) {
  for (int b = 0; b < 256; ++b) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below
    // 0x20 that still count as text. So do 0x7F and everything from 0x80 up, even where the result
    // is not valid UTF-8.
    const bool isBinary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    // The byte sits at offset 6, behind ordinary letters, so no signature at the start can match
    // and the byte alone decides the result.
    const std::string data = "plain " + std::string(1, static_cast<char>(b)) + " words";
    EXPECT_EQ(sniff(data), isBinary ? binary : plainText) << "byte " << b;
  }
}

TEST(SniffMediaType, LooksAtTheFirst512BytesOnly) {
  const std::string text(512, 'a');
  // The zero byte is at offset 512, the first one outside the window; in the next check it is at
  // offset 511, the last one inside.
  EXPECT_EQ(sniff(text + '\0'), plainText);
  EXPECT_EQ(sniff(text.substr(0, 511) + '\0'), binary);

  // A box that ends inside the window is read whole; one that ends beyond it is not.
  EXPECT_EQ(sniff(mp4Box(508, 504, "mp42") + std::string(8, '\x01')), "video/mp4");
  // 516 is a multiple of 4 and the data is complete, so the window is all that stops the match:
  // the box ends 4 bytes past it, and the brand at offset 512 is out of sight. The zero padding
  // then makes it binary.
  EXPECT_EQ(sniff(mp4Box(516, 512, "mp42")), binary);

  // Leading white space that fills the window leaves nothing to match but text.
  EXPECT_EQ(sniff(std::string(512, ' ') + "<html>"), plainText);
}

}  // namespace
}  // namespace qorm2
