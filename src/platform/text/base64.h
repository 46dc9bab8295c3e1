// Standard base64 (RFC 4648, "=" padding). The decoder skips CR and LF anywhere,
// requires full padding, and reports "illegal base64 data at input byte N".
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace qorm2 {

// base64EncodedSize is the text length for n bytes: 4 * ceil(n / 3).
constexpr std::size_t base64EncodedSize(std::size_t n) noexcept { return (n + 2) / 3 * 4; }
// base64DecodedMaxSize bounds the decoded length of a text of n characters.
constexpr std::size_t base64DecodedMaxSize(std::size_t n) noexcept { return n / 4 * 3 + 3; }

// base64EncodeTo writes exactly base64EncodedSize(data.size()) characters to out.
// It cannot fail.
void base64EncodeTo(ByteView data, char* out) noexcept;
// base64Encode returns the padded base64 text of data.
std::string base64Encode(ByteView data);

// base64DecodeTo decodes text into out (at least base64DecodedMaxSize(text.size())
// bytes) and returns the decoded length. out may alias the text's own memory
// (decoding in place): the writer never overtakes the reader. It fails with
// "illegal base64 data at input byte N" for a character outside the alphabet
// (N is its offset; CR and LF are skipped but counted), a misplaced "=", text
// after the padding, or text that ends inside a group (N is then the text's
// length less the group's alphabet characters read). Bytes of out past those
// decoded before the fault are unspecified after a failure.
[[nodiscard]] Result<std::size_t> base64DecodeTo(std::string_view text, std::uint8_t* out);
// base64Decode decodes text into a new buffer; it fails as base64DecodeTo does.
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text);
// base64DecodeSecret decodes text into SecretBytes (partial output is wiped on
// failure); it fails as base64DecodeTo does, or when the buffer cannot be had.
[[nodiscard]] Result<SecretBytes> base64DecodeSecret(std::string_view text);

}  // namespace qorm2
