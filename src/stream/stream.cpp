#include "stream/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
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

namespace qorm2 {
namespace {

// ChunkBuffer holds plaintext chunks. It wipes the bytes it ever held when it
// is wiped or destroyed, but not the untouched rest of its allocation: faulting
// in 32 MiB of fresh pages only to zero them would dominate small files.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { wipe(); }

  Status allocate(std::size_t size) {
    data_.reset(new (std::nothrow) std::uint8_t[size]);
    if (!data_) return fail("cannot allocate " + std::to_string(size) + " bytes");
    adviseNoDump(data_.get(), size);
    return {};
  }
  std::uint8_t* data() noexcept { return data_.get(); }
  void noteUsed(std::size_t n) noexcept { used_ = std::max(used_, n); }
  void wipe() noexcept {
    if (data_) zeroBytes({data_.get(), used_});
    used_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t used_ = 0;
};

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

  // Two chunk buffers, each with room for the tag: the current chunk is
  // encrypted in place while the next one has already been read, so the last
  // chunk is known to be final without knowing the input's length.
  ChunkBuffer bufA, bufB;
  if (auto s = bufA.allocate(chunk + aeadTagSize); !s) return std::unexpected(s.error());
  if (auto s = bufB.allocate(chunk + aeadTagSize); !s) return std::unexpected(s.error());
  ChunkBuffer* current = &bufA;
  ChunkBuffer* next = &bufB;

  auto nCur = readFill(input, {current->data(), chunk});
  if (!nCur) return std::unexpected(nCur.error());
  std::size_t currentLength = *nCur;
  current->noteUsed(currentLength);
  StreamSealed sealed;
  for (std::uint64_t index = 0;; ++index) {
    auto nNext = readFill(input, {next->data(), chunk});
    if (!nNext) return std::unexpected(nNext.error());
    next->noteUsed(*nNext);
    const bool isFinal = *nNext == 0;

    const auto nonce = streamChunkNonce(prefixView, index);
    const std::string chunkAad = streamChunkAad(index, isFinal, saltB64);
    if (auto s = xchacha20poly1305Seal(
            *key, nonce, asBytes(chunkAad), {current->data(), currentLength},
            std::span<std::uint8_t, aeadTagSize>(current->data() + currentLength, aeadTagSize));
        !s) {
      return std::unexpected(s.error());
    }
    std::uint8_t frameHeader[streamFrameHeaderSize];
    frameHeader[0] = isFinal ? 1 : 0;
    putBigEndian32(frameHeader + 1, static_cast<std::uint32_t>(currentLength + aeadTagSize));
    if (auto s = writeAll(output, frameHeader, {current->data(), currentLength + aeadTagSize}); !s) {
      return std::unexpected(s.error());
    }
    ++sealed.Frames;
    sealed.Bytes += static_cast<std::int64_t>(currentLength);
    if (progress) progress(static_cast<std::uint64_t>(sealed.Bytes), static_cast<std::uint64_t>(origSize));

    if (isFinal) {
      bufA.wipe();
      bufB.wipe();
      return sealed;
    }
    std::swap(current, next);
    currentLength = *nNext;
  }
}

}  // namespace

Result<StreamSealed> sealStreamFile(const std::string& inPath, const std::string& outPath, ByteView masterKey,
                                    std::int64_t chunkSize, const ProgressFn& progress) {
  auto input = openForRead(inPath);
  if (!input) return std::unexpected(input.error());
  return sealStreamFrom(*input, baseName(inPath), outPath, masterKey, chunkSize, progress);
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

  SecretBytes frame;  // sized by the first frame, grown only if a later one is larger
  std::uint64_t consumed = streamHeaderSize + metaLength;
  for (std::uint64_t index = 0;; ++index) {
    std::uint8_t frameHeader[streamFrameHeaderSize];
    got = readFill(*input, frameHeader);
    if (got && *got == 0) return fail("missing final stream sentinel (truncated stream)");
    if (!got || *got != sizeof frameHeader) return fail("truncated chunk frame header");
    const std::uint8_t flag = frameHeader[0];
    const std::uint32_t length = getBigEndian32(frameHeader + 1);
    if (flag > 1 || length < streamMinFrameLength || length > streamMaxFrameLength) {
      return fail("corrupt chunk frame");
    }
    if (frame.size() < length) {
      frame.reset();
      auto grown = SecretBytes::tryAllocate(length);
      if (!grown) return std::unexpected(grown.error());
      frame = std::move(*grown);
    }
    got = readFill(*input, {frame.data(), length});
    if (!got || *got != length) return fail("truncated chunk payload");

    const bool isFinal = flag == 1;
    const std::size_t plainLength = length - aeadTagSize;
    const auto nonce = streamChunkNonce(noncePrefix, index);
    if (!xchacha20poly1305Open(*key, nonce, asBytes(streamChunkAad(index, isFinal, saltB64)),
                               {frame.data(), plainLength},
                               ByteView{frame.data() + plainLength, aeadTagSize})) {
      return fail("chunk authentication tag failed");
    }
    if (plainLength > 0) {
      auto written = writeAll(output->file(), {frame.data(), plainLength});
      zeroBytes({frame.data(), plainLength});
      if (!written) return std::unexpected(written.error());
    }
    opened.Bytes += static_cast<std::int64_t>(plainLength);
    ++opened.Frames;
    consumed += streamFrameHeaderSize + length;
    if (progress) progress(consumed, inputSize);
    if (!isFinal) continue;

    std::uint8_t extra;
    got = readFill(*input, {&extra, 1});
    if (got && *got == 1) return fail("unexpected trailing bytes after final chunk");
    // Flushed before the rename, so that the name never points at data still in flight.
    if (auto s = output->commit(); !s) return std::unexpected(s.error());
    return opened;
  }
}

}  // namespace qorm2
