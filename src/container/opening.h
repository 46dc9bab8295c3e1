// Opening a container whose ciphertext is too large to hold: the ciphertext comes
// in pieces from wherever its text is (read again from the file), and the file's
// bytes go out in pieces, so the memory an opening needs does not grow with the
// file. The checks, their messages and their order are those of opening in
// memory (unsealQorm2).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli/progress.h"
#include "container/container.h"

namespace qorm2 {

// openPiece is the ciphertext bytes each piece of an opening holds (the last one
// fewer): whole ChaCha20 blocks and whole base64 groups; openTextPiece is the
// length of their base64 text, 1 MiB.
inline constexpr std::size_t openPiece = std::size_t{768} << 10;
inline constexpr std::size_t openTextPiece = openPiece / 3 * 4;

// CiphertextPieces hands an opening the bytes that "ciphertext_b64" decodes to.
struct CiphertextPieces {
  // Size is the byte count the text decodes to, if it decodes; it fails with
  // the decoder's error when that is known up front (otherwise Fill finds it).
  std::function<Result<std::uint64_t>()> Size;
  // Fill puts the bytes of piece `index` (from index * openPiece on) into out,
  // which holds exactly as many, for worker 0 or 1; out's memory has room for
  // the piece's text, openTextPiece bytes or the whole text's length if less,
  // so that the text may be read there and decoded in place. It fails with the decoder's
  // error at the text's first fault, wherever in the text that lies, or with the
  // source's errors. With InOrder it is called for the pieces in order, from
  // piece 0 again for each pass over the text; otherwise in any order and from
  // two threads at once.
  std::function<Status(std::size_t worker, std::uint64_t index, MutableByteView out)> Fill;
  bool InOrder = false;
};

// OpenedSink is where the opened file's bytes go, in order, called from one of
// the opening's threads at a time. It must be private: nothing written to it is
// seen by anyone before the caller commits it (a temporary file only this
// process knows), for the opening writes as it decrypts, before the tag is
// checked, and every failure leaves the caller to drop what was written.
struct OpenedSink {
  // Begin starts the output, and again drops anything written to it before.
  // Its error, like Write's, is reported only after every check of the opening.
  std::function<Status()> Begin;
  std::function<Status(ByteView)> Write;
};

// Qorm2OpenedFile is what an opening tells of the file it wrote.
struct Qorm2OpenedFile {
  Qorm2Meta meta;
  std::uint64_t size = 0;
};

// openQorm2Pieces opens a container whose record is read (all but its
// ciphertext, which comes from `ciphertext`) and writes the file's bytes to
// `sink`, failing as unsealQorm2 does (opening's steps 2 to 13, in their order),
// or with the ciphertext source's errors where they arise, then with the sink's.
// progress, when set, hears the ciphertext bytes gone through so far of all the
// passes the opening makes (one, or two for an inner record whose "data_b64"
// is not its last of that name).
[[nodiscard]] Result<Qorm2OpenedFile> openQorm2Pieces(const Qorm2Container& container, ByteView masterKey,
                                                      const CiphertextPieces& ciphertext,
                                                      const OpenedSink& sink,
                                                      const ProgressFn& progress = {});

}  // namespace qorm2
