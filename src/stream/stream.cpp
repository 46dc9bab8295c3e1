#include "stream/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/memory.h"
#include "platform/os/clock.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/replace.h"
#include "platform/text/base64.h"
#include "stream/chunk_ring.h"

namespace qorm2 {
namespace {

std::string metaAad(std::string_view saltB64) {
  std::string aad(streamMetaAadPrefix);
  aad.append(saltB64);
  return aad;
}

}  // namespace

std::int64_t clampStreamChunkSize(std::int64_t requested) noexcept {
  if (requested < streamMinChunk) return streamMinChunk;
  if (requested > streamMaxChunk) return streamMaxChunk;
  return requested;
}

std::array<std::uint8_t, 24> streamMetaNonce(ByteView noncePrefix16) {
  std::array<std::uint8_t, 24> nonce{};
  std::memcpy(nonce.data(), noncePrefix16.data(), streamNoncePrefixSize);
  // 2^64 - 2: far above any chunk index a file can reach.
  for (std::size_t i = 16; i < 23; ++i) nonce[i] = 0xFF;
  nonce[23] = 0xFE;
  return nonce;
}

std::array<std::uint8_t, 24> streamChunkNonce(ByteView noncePrefix16, std::uint64_t index) {
  std::array<std::uint8_t, 24> nonce{};
  std::memcpy(nonce.data(), noncePrefix16.data(), streamNoncePrefixSize);
  for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

std::string streamChunkAad(std::uint64_t index, bool isFinal, std::string_view saltB64) {
  std::string aad = "QORM2-STREAM|v2|chunk|";
  aad.append(std::to_string(index)).append(isFinal ? "|1|" : "|0|").append(saltB64);
  return aad;
}

Result<SecretBytes> deriveStreamKey(ByteView masterKey, ByteView fileSalt) {
  return hkdfSha384(masterKey, fileSalt, asBytes(streamKeyInfo), xchachaKeySize);
}

namespace {

// writeStream writes the whole stream file for input to output; the caller
// opened both and closes them.
Result<StreamSealed> writeStream(File& input, File& output, std::int64_t origSize, const std::string& filename,
                                 ByteView masterKey, std::size_t chunk, const ProgressFn& progress) {
  std::array<std::uint8_t, streamHeaderSize> header{};
  std::uint8_t* salt = header.data() + 8;
  std::uint8_t* noncePrefix = header.data() + 40;
  if (auto s = randomFill({salt, streamSaltSize}); !s) return std::unexpected(s.error());
  if (auto s = randomFill({noncePrefix, streamNoncePrefixSize}); !s) return std::unexpected(s.error());
  const ByteView prefixView{noncePrefix, streamNoncePrefixSize};
  const std::string saltB64 = base64Encode({salt, streamSaltSize});

  auto key = deriveStreamKey(masterKey, {salt, streamSaltSize});
  if (!key) return std::unexpected(key.error());

  Qorm2Meta meta;
  meta.Filename = filename;
  meta.Mime = "application/octet-stream";
  meta.OrigSize = origSize;
  meta.TS = unixSeconds();
  std::string metaText;
  json::Writer writer(metaText);
  writeQorm2Meta(writer, meta);

  Bytes metaCipher(metaText.size() + aeadTagSize);
  std::memcpy(metaCipher.data(), metaText.data(), metaText.size());
  const auto metaNonce = streamMetaNonce(prefixView);
  const std::string aad = metaAad(saltB64);
  if (auto s = xchacha20poly1305Seal(
          *key, metaNonce, asBytes(aad), {metaCipher.data(), metaText.size()},
          std::span<std::uint8_t, aeadTagSize>(metaCipher.data() + metaText.size(), aeadTagSize));
      !s) {
    return std::unexpected(s.error());
  }

  std::memcpy(header.data(), streamMagic.data(), streamMagic.size());
  putBigEndian32(header.data() + 56, static_cast<std::uint32_t>(chunk));
  putBigEndian32(header.data() + 60, static_cast<std::uint32_t>(metaCipher.size()));
  if (auto s = writeAll(output, header, metaCipher); !s) return std::unexpected(s.error());

  // The chunks go round a ring of buffers, each with room for the tag: a reader
  // thread fills them, a cipher thread seals them in place and this thread
  // writes them out. A chunk is handed on only once the chunk after it has been
  // read, so the last one is known to be final without knowing the input's
  // length.
  ChunkRing ring(ringSlots(chunk));
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (auto s = ring.await(i, ChunkRing::State::Free)->Buffer.reserve(chunk + aeadTagSize); !s)
      return std::unexpected(s.error());
  }
  using State = ChunkRing::State;
  auto reader = [&] {
    ChunkRing::Slot* held = nullptr;  // the chunk waiting for its successor
    for (std::uint64_t index = 0;; ++index) {
      ChunkRing::Slot* slot = ring.await(index, State::Free);
      if (slot == nullptr) return;
      auto n = readFill(input, {slot->Buffer.data(), chunk});
      if (!n) {
        // The chunk before cannot be sealed without knowing whether it is final.
        ring.failAt(held != nullptr ? *held : *slot, n.error());
        return;
      }
      slot->Buffer.noteUsed(*n);
      slot->Length = *n;
      if (held != nullptr) {
        held->IsFinal = *n == 0;
        ring.pass(*held, State::Filled);
        if (*n == 0) return;
      }
      held = slot;
    }
  };
  auto cipher = [&] {
    for (std::uint64_t index = 0;; ++index) {
      ChunkRing::Slot* slot = ring.await(index, State::Filled);
      if (slot == nullptr || slot->state == State::Failed) return;
      const bool isFinal = slot->IsFinal;
      const auto nonce = streamChunkNonce(prefixView, index);
      const std::string chunkAad = streamChunkAad(index, isFinal, saltB64);
      std::uint8_t* data = slot->Buffer.data();
      if (auto s =
              xchacha20poly1305Seal(*key, nonce, asBytes(chunkAad), {data, slot->Length},
                                    std::span<std::uint8_t, aeadTagSize>(data + slot->Length, aeadTagSize));
          !s) {
        ring.failAt(*slot, s.error());
        return;
      }
      ring.pass(*slot, State::Ready);
      if (isFinal) return;
    }
  };
  if (auto s = ring.start(reader); !s) return std::unexpected(s.error());
  if (auto s = ring.start(cipher); !s) return std::unexpected(s.error());

  // Every return below stops the ring and waits for its threads.
  StreamSealed sealed;
  for (std::uint64_t index = 0;; ++index) {
    ChunkRing::Slot* slot = ring.await(index, State::Ready);
    if (slot->state == State::Failed) return std::unexpected(slot->Failure);
    const std::size_t length = slot->Length;
    const bool isFinal = slot->IsFinal;
    std::uint8_t frameHeader[streamFrameHeaderSize];
    frameHeader[0] = isFinal ? 1 : 0;
    putBigEndian32(frameHeader + 1, static_cast<std::uint32_t>(length + aeadTagSize));
    if (auto s = writeAll(output, frameHeader, {slot->Buffer.data(), length + aeadTagSize}); !s) {
      return std::unexpected(s.error());
    }
    ring.pass(*slot, State::Free);
    ++sealed.Frames;
    sealed.Bytes += static_cast<std::int64_t>(length);
    if (progress) progress(static_cast<std::uint64_t>(sealed.Bytes), static_cast<std::uint64_t>(origSize));
    if (isFinal) return sealed;  // the ring's buffers wipe what they held
  }
}

// readFrameHeader fills and checks the 5-byte header of the next frame.
Status readFrameHeader(File& input, bool& isFinal, std::uint32_t& length) {
  std::uint8_t frameHeader[streamFrameHeaderSize];
  auto got = readFill(input, frameHeader);
  if (got && *got == 0) return fail("missing final stream sentinel (truncated stream)");
  if (!got || *got != sizeof frameHeader) return fail("truncated chunk frame header");
  const std::uint8_t flag = frameHeader[0];
  length = getBigEndian32(frameHeader + 1);
  if (flag > 1 || length < streamMinFrameLength || length > streamMaxFrameLength) {
    return fail("corrupt chunk frame");
  }
  isFinal = flag == 1;
  return {};
}

}  // namespace

Result<StreamSealed> sealStreamFile(const std::string& inPath, const std::string& outPath, ByteView masterKey,
                                    std::int64_t chunkSize, const ProgressFn& progress) {
  auto input = openForRead(inPath);
  if (!input) return std::unexpected(input.error());
  return sealStreamFrom(*input, baseName(inPath), outPath, masterKey, chunkSize, progress);
}

Result<StreamSealed> sealStreamInto(File& input, const std::string& filename, File& output, ByteView masterKey,
                                    std::int64_t chunkSize, const ProgressFn& progress) {
  const auto chunk = static_cast<std::size_t>(clampStreamChunkSize(chunkSize));
  auto origSize = fileSize(input);
  if (!origSize) return std::unexpected(origSize.error());
  return writeStream(input, output, *origSize, filename, masterKey, chunk, progress);
}

Result<StreamSealed> sealStreamFrom(File& input, const std::string& filename, const std::string& outPath,
                                    ByteView masterKey, std::int64_t chunkSize, const ProgressFn& progress) {
  const auto chunk = static_cast<std::size_t>(clampStreamChunkSize(chunkSize));
  auto origSize = fileSize(input);
  if (!origSize) return std::unexpected(origSize.error());
  // The stream goes to a temporary file renamed into place only when it is
  // complete: a failure or a kill never leaves a partial stream under the
  // destination name, nor truncates a file that was there.
  ReplaceOptions options;
  options.Naming = TempNaming::PartSuffix;
  options.Input = fileIdOf(input);
  auto output = beginReplacement(outPath, options);
  if (!output) return std::unexpected(output.error());
  auto sealed = writeStream(input, output->file(), *origSize, filename, masterKey, chunk, progress);
  if (!sealed) return sealed;
  if (auto s = output->commit(); !s) return std::unexpected(s.error());
  return sealed;
}

Result<StreamOpened> openStreamFile(const std::string& inPath, const std::string& outPath,
                                    ByteView masterKey, const ProgressFn& progress) {
  auto input = openForRead(inPath);
  if (!input) return std::unexpected(input.error());
  // Only for the progress line: a size that cannot be read shows no total.
  const std::uint64_t inputSize = progress ? static_cast<std::uint64_t>(fileSize(*input).value_or(0)) : 0;

  std::array<std::uint8_t, streamHeaderSize> header{};
  auto got = readFill(*input, header);
  if (!got || *got != header.size()) return fail("invalid QORM2-STREAM header");
  if (std::memcmp(header.data(), streamMagic.data(), streamMagic.size()) != 0) {
    return fail("bad QORM2-STREAM magic");
  }
  // Length fields are checked before anything is allocated from them.
  const std::uint32_t metaLength = getBigEndian32(header.data() + 60);
  if (metaLength < streamMinMetaLength || metaLength > streamMaxMetaLength)
    return fail("invalid metadata length");
  Bytes metaCipher(metaLength);
  got = readFill(*input, metaCipher);
  if (!got || *got != metaCipher.size()) return fail("truncated metadata");

  const ByteView salt{header.data() + 8, streamSaltSize};
  const ByteView noncePrefix{header.data() + 40, streamNoncePrefixSize};
  const std::string saltB64 = base64Encode(salt);
  // A missing cipher library is not a wrong key.
  if (auto ready = cipherLibraryReady(); !ready) return std::unexpected(ready.error());
  auto key = deriveStreamKey(masterKey, salt);
  if (!key) return std::unexpected(key.error());

  const std::size_t metaTextLength = metaLength - aeadTagSize;
  const auto metaNonce = streamMetaNonce(noncePrefix);
  if (!xchacha20poly1305Open(*key, metaNonce, asBytes(metaAad(saltB64)), {metaCipher.data(), metaTextLength},
                             ByteView{metaCipher.data() + metaTextLength, aeadTagSize})) {
    return fail("metadata authentication failed");
  }
  StreamOpened opened;
  // A record that does not decode keeps whatever fields were read; the
  // metadata is informational and authenticated already.
  if (auto document = json::parse(asText({metaCipher.data(), metaTextLength}))) {
    (void)readQorm2Meta(document->root(), opened.Meta);
  }

  // Writing plaintext straight into a device or FIFO would release it before
  // the stream is authenticated, and a rename would replace the device node:
  // only a regular file (or nothing) may sit at the destination.
  ReplaceOptions options;
  options.Naming = TempNaming::PartSuffix;
  options.TemporaryOnly = true;
  auto output = beginReplacement(outPath, options);
  if (!output) return std::unexpected(output.error());
  // Every return before the commit drops the output, which removes the temporary file.

  // A reader thread reads the frames into a ring of buffers (each sized by the
  // largest frame it held), a cipher thread authenticates and decrypts them in
  // place, and this thread writes the plaintext to the temporary file and
  // wipes it. The frames pass each stage in order, and the first failure in
  // file order is the one reported, as if one frame were done after another.
  // Any frame may be as long as the format allows, so the ring has as many
  // buffers as four such frames take, whatever the first ones were.
  using State = ChunkRing::State;
  ChunkRing ring(ringSlots(streamMaxFrameLength));
  const std::uint64_t metaEnd = streamHeaderSize + metaLength;
  auto reader = [&] {
    std::uint64_t consumed = metaEnd;
    for (std::uint64_t index = 0;; ++index) {
      ChunkRing::Slot* slot = ring.await(index, State::Free);
      if (slot == nullptr) return;
      bool isFinal = false;
      std::uint32_t length = 0;
      if (auto s = readFrameHeader(*input, isFinal, length); !s) return ring.failAt(*slot, s.error());
      if (auto s = slot->Buffer.reserve(length); !s) return ring.failAt(*slot, s.error());
      slot->Buffer.noteUsed(length);
      auto got = readFill(*input, {slot->Buffer.data(), length});
      if (!got || *got != length) return ring.failAt(*slot, Error{"truncated chunk payload"});
      consumed += streamFrameHeaderSize + length;
      slot->Length = length;
      slot->IsFinal = isFinal;
      slot->Consumed = consumed;
      if (isFinal) {
        // Nothing may follow the final frame (a failed read counts as its end).
        std::uint8_t extra;
        auto more = readFill(*input, {&extra, 1});
        slot->TrailingBytes = more && *more == 1;
      }
      ring.pass(*slot, State::Filled);
      if (isFinal) return;
    }
  };
  auto cipher = [&] {
    for (std::uint64_t index = 0;; ++index) {
      ChunkRing::Slot* slot = ring.await(index, State::Filled);
      if (slot == nullptr || slot->state == State::Failed) return;
      const bool isFinal = slot->IsFinal;
      const std::size_t plainLength = slot->Length - aeadTagSize;
      std::uint8_t* data = slot->Buffer.data();
      const auto nonce = streamChunkNonce(noncePrefix, index);
      if (!xchacha20poly1305Open(*key, nonce, asBytes(streamChunkAad(index, isFinal, saltB64)),
                                 {data, plainLength}, ByteView{data + plainLength, aeadTagSize})) {
        return ring.failAt(*slot, Error{"chunk authentication tag failed"});
      }
      ring.pass(*slot, State::Ready);
      if (isFinal) return;
    }
  };
  if (auto s = ring.start(reader); !s) return std::unexpected(s.error());
  if (auto s = ring.start(cipher); !s) return std::unexpected(s.error());

  // Every return below stops the ring, waits for its threads and drops the
  // output, which removes the temporary file.
  for (;;) {
    ChunkRing::Slot* slot = ring.await(static_cast<std::uint64_t>(opened.Frames), State::Ready);
    if (slot->state == State::Failed) return std::unexpected(slot->Failure);
    const std::size_t plainLength = slot->Length - aeadTagSize;
    if (plainLength > 0) {
      auto written = writeAll(output->file(), {slot->Buffer.data(), plainLength});
      zeroBytes({slot->Buffer.data(), plainLength});
      if (!written) return std::unexpected(written.error());
    }
    const bool isFinal = slot->IsFinal;
    const bool trailing = slot->TrailingBytes;
    const std::uint64_t consumed = slot->Consumed;
    ring.pass(*slot, State::Free);
    opened.Bytes += static_cast<std::int64_t>(plainLength);
    ++opened.Frames;
    if (progress) progress(consumed, inputSize);
    if (!isFinal) continue;

    if (trailing) return fail("unexpected trailing bytes after final chunk");
    // Flushed before the rename, so that the name never points at data still in flight.
    if (auto s = output->commit(); !s) return std::unexpected(s.error());
    return opened;
  }
}

}  // namespace qorm2
