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
// base64EncodeSecret is base64Encode for secret bytes: the text wipes itself.
SecretText base64EncodeSecret(ByteView data);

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

// Base64PieceDecoder decodes a text that arrives in pieces, cut anywhere, with
// the result and the error (offsets counted from the start of the whole text,
// line breaks included) that base64DecodeTo would give for the pieces joined.
// Runs of whole groups go through the same fast loops; line breaks, padding and
// a group cut by the end of a piece go a character at a time. After an error it
// ignores the rest.
class Base64PieceDecoder {
 public:
  // A decoder for text that starts `offset` characters into the whole text, on a
  // group boundary (errors count from the whole text's start).
  explicit Base64PieceDecoder(std::size_t offset = 0) noexcept : at_(offset) {}

  // maxOutput bounds what one feed() of n characters writes: n / 4 * 3 + 6.
  static constexpr std::size_t maxOutput(std::size_t n) noexcept { return n / 4 * 3 + 6; }

  // feed decodes what it can of the text so far into out and returns the byte
  // count; a group is written once its last character has arrived.
  [[nodiscard]] Result<std::size_t> feed(std::string_view piece, std::uint8_t* out);
  // finish ends the text: a group still open is then an error. Every group is
  // written by feed(), so it writes nothing and returns 0 on success.
  [[nodiscard]] Result<std::size_t> finish(std::uint8_t* out);
  // expectMore says more text follows what was fed, and fails as the whole text
  // would when what was fed cannot go on (it ended with padding).
  [[nodiscard]] Status expectMore();
  // consumed is how many characters of the text have been fed.
  std::size_t consumed() const noexcept { return at_; }

 private:
  enum class Phase : std::uint8_t { Groups, SecondPad, AfterPad };
  Result<std::size_t> failAt(std::size_t offset);
  std::uint8_t values_[4] = {};  // the open group's characters, as values
  std::size_t taken_ = 0;        // how many of them have arrived
  Phase phase_ = Phase::Groups;
  std::size_t at_ = 0;  // offset of the next character in the whole text
  bool failed_ = false;
  Error error_;
};

}  // namespace qorm2
