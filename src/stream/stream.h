// The chunked stream format (.qorm2s): a fixed 64-byte header, the encrypted
// metadata record, then frames of XChaCha20-Poly1305 ciphertext, the last one
// flagged final.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/progress.h"
#include "container/container.h"
#include "platform/bytes.h"
#include "platform/os/fileio.h"
#include "platform/os/replace.h"

namespace qorm2 {

inline constexpr std::string_view streamMagic{"QORM2S\x00\x02", 8};
inline constexpr std::string_view streamKeyInfo = "QORM2-STREAM-V2";
inline constexpr std::string_view streamMetaAadPrefix = "QORM2-STREAM|v2|meta|";
inline constexpr std::size_t streamHeaderSize = 64;
inline constexpr std::size_t streamSaltSize = 32;
inline constexpr std::size_t streamNoncePrefixSize = 16;
inline constexpr std::size_t streamFrameHeaderSize = 5;
inline constexpr std::int64_t streamMinChunk = 65536;
inline constexpr std::int64_t streamMaxChunk = 16777216;
inline constexpr std::int64_t streamDefaultChunk = 1048576;
inline constexpr std::uint32_t streamMinMetaLength = 16;
inline constexpr std::uint32_t streamMaxMetaLength = 1048576;
inline constexpr std::uint32_t streamMinFrameLength = 16;
inline constexpr std::uint32_t streamMaxFrameLength = 16777216 + 64;

// clampStreamChunkSize brings a requested chunk size into 65536..16777216.
std::int64_t clampStreamChunkSize(std::int64_t requested) noexcept;

// streamMetaNonce / streamChunkNonce are the nonce prefix followed by
// 2^64 - 2 (metadata) or by the chunk index, big-endian.
std::array<std::uint8_t, 24> streamMetaNonce(ByteView noncePrefix16);
std::array<std::uint8_t, 24> streamChunkNonce(ByteView noncePrefix16, std::uint64_t index);
// streamChunkAad is "QORM2-STREAM|v2|chunk|<index>|<final 0/1>|<salt base64>".
std::string streamChunkAad(std::uint64_t index, bool isFinal, std::string_view saltB64);
// deriveStreamKey is HKDF-SHA384(masterKey, fileSalt, "QORM2-STREAM-V2") to 32
// bytes; fails only when the derivation does.
[[nodiscard]] Result<SecretBytes> deriveStreamKey(ByteView masterKey, ByteView fileSalt);

struct StreamSealed {
  std::int64_t Frames = 0;
  std::int64_t Bytes = 0;
};

// sealStreamFile seals inPath ("-": the standard input) into a stream file at
// outPath (mode 0600) with chunks of clampStreamChunkSize(chunkSize) bytes. The
// stream is written through a Replacement (platform/os/replace.h) to
// "<name>.part_<ns>" beside the destination and renamed over it once complete
// and flushed; a device, FIFO or standard stream ("-": the standard output) is
// written in place, but never a terminal ("refusing to write <path>: it is a
// terminal ..."), and so is an existing file in a directory that takes no new
// file, unless that file is the input ("refusing to overwrite the input
// <path>"). It fails with the platform's text for a file or random-source
// error, or one of the Replacement's refusals; after a failure the temporary
// file is gone and the destination holds what it held.
// Reading, sealing and writing overlap: two worker threads take the chunks in
// turn, each in a buffer of one chunk (chunk_turns.h); both have ended when the
// call returns. progress, when given, is called after each chunk is written,
// with the plaintext bytes sealed, by the worker that wrote it: never by two
// threads at once, and each call after the one before.
// outPath is never one of keys, the run's key files (ReplaceOptions::Keys).
[[nodiscard]] Result<StreamSealed> sealStreamFile(const std::string& inPath, const std::string& outPath,
                                                  ByteView masterKey, std::int64_t chunkSize,
                                                  const ProgressFn& progress = {},
                                                  std::span<const FileId> keys = {});

// sealStreamFrom is sealStreamFile for an input already open, recorded under
// `filename` in the metadata.
[[nodiscard]] Result<StreamSealed> sealStreamFrom(File& input, const std::string& filename,
                                                  const std::string& outPath, ByteView masterKey,
                                                  std::int64_t chunkSize, const ProgressFn& progress = {},
                                                  std::span<const FileId> keys = {});

// sealStreamInto writes the stream file of input to output, both opened by the
// caller, who decides what becomes of the output (a Replacement committed or
// dropped). It fails like sealStreamFile, without touching anything on disk.
[[nodiscard]] Result<StreamSealed> sealStreamInto(File& input, const std::string& filename, File& output,
                                                  ByteView masterKey, std::int64_t chunkSize,
                                                  const ProgressFn& progress = {});

struct StreamOpened {
  Qorm2Meta Meta;
  std::int64_t Frames = 0;
  std::int64_t Bytes = 0;
};

// StreamHeader is what a stream file's fixed header tells without a key.
struct StreamHeader {
  std::uint32_t ChunkSize = 0;  // as the writer recorded it (readers do not use it)
  std::uint32_t MetaLength = 0;
};

// readStreamHeader reads the fixed header from a stream file's first bytes
// (first: at least its first 64, or all of a shorter file) with opening's first
// checks and their messages: "invalid QORM2-STREAM header" (fewer than 64
// bytes), "bad QORM2-STREAM magic", "invalid metadata length".
[[nodiscard]] Result<StreamHeader> readStreamHeader(ByteView first);

// openStreamFile authenticates a stream file (inPath "-": the standard input)
// and writes its plaintext to outPath. The plaintext goes to "<name>.part_<ns>"
// beside the destination (created exclusively, never through a link) and is
// renamed over the destination only after the final frame and the end of input
// have been authenticated, so a failure, a kill or an interrupt never leaves a
// damaged file under the destination name. A destination that is a symbolic
// link is followed under the shared-directory rule of platform/os/replace.h.
// One that must be written in place (a device, a FIFO, "-" the standard
// output) gets nothing before that moment either: the plaintext waits in a
// private nameless temporary file (HoldUntilCommit). A directory is refused
// with "refusing to write <path>: not a regular file", a terminal with
// "refusing to write <path>: it is a terminal (redirect it to a file or a pipe)".
// Fails with one of the format's messages ("invalid QORM2-STREAM header",
// "chunk authentication tag failed", ...) or the platform's text, or, for a
// file without the magic that is another kind this program writes (a
// container, a bundle, a key file), with wrongKind()'s line ("<path> is a
// container: open it with unseal", container/file_kind.h); after any
// failure no ".part_" file remains and the destination holds what it held before.
// Reading, opening and writing overlap as in sealStreamFile, in two frame
// buffers, each as large as the largest frame it held; the error reported is
// still the first one in file order. progress, when given, is called as in
// sealStreamFile with the stream bytes read up to the end of each frame once
// its plaintext is written.
[[nodiscard]] Result<StreamOpened> openStreamFile(const std::string& inPath, const std::string& outPath,
                                                  ByteView masterKey, const ProgressFn& progress = {},
                                                  std::span<const FileId> keys = {});

// checkSealStreamDestination and checkOpenStreamDestination refuse, before
// anything is read, an outPath that sealStreamFile or openStreamFile would
// refuse whatever the input (a terminal, a missing folder, a directory:
// checkDestination in replace.h), with the same message.
[[nodiscard]] Status checkSealStreamDestination(const std::string& outPath, std::span<const FileId> keys = {});
[[nodiscard]] Status checkOpenStreamDestination(const std::string& outPath, std::span<const FileId> keys = {});

}  // namespace qorm2
