#include "stream/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "container/file_kind.h"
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
#include "stream/chunk_turns.h"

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

// A chunk is read in two parts: the first, this long, tells whether the
// chunk before it was the last one.
constexpr std::size_t nextChunkProbe = 65536;

// writeStream writes the whole stream file for input to output; the caller
// opened both and closes them.
Result<StreamSealed> writeStream(File& input, File& output, std::int64_t origSize,
                                 const std::string& filename, ByteView masterKey, std::size_t chunk,
                                 const ProgressFn& progress) {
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

  // Two workers take the chunks in turn (chunk_turns.h), each reading, sealing
  // and writing its chunk in place in a buffer with room for the tag. A chunk's
  // frame says whether it is the last, which only the next read can tell: the
  // chunk is sealed as its size and the file's suggest while the next one is
  // read, and sealed again in the rare case that the read says otherwise (a
  // file that grew or shrank meanwhile, a pipe that ends on a chunk boundary).
  ChunkBuffer buffers[chunkWorkers];
  for (ChunkBuffer& buffer : buffers) {
    if (auto s = buffer.reserve(chunk + aeadTagSize); !s) return std::unexpected(s.error());
  }
  const std::size_t head = std::min(chunk, nextChunkProbe);
  std::uint64_t readSoFar = 0;  // these three change in the read or write turn
  StreamSealed sealed;
  ChunkTurns turns;  // declared last: its workers use everything above
  auto worker = [&](std::size_t w) {
    ChunkBuffer& buffer = buffers[w];
    std::uint8_t* data = buffer.data();
    for (std::uint64_t index = w; turns.awaitRead(index); index += chunkWorkers) {
      auto n = readFill(input, {data, head});
      // The chunk before cannot be sealed without knowing whether it is final.
      if (!n) return turns.failAt(index == 0 ? 0 : index - 1, n.error());
      if (index > 0) {
        turns.tellFinal(index - 1, *n == 0);
        if (*n == 0) return;  // there is no chunk `index`
      }
      std::size_t length = *n;
      if (length == head && head < chunk) {
        auto rest = readFill(input, {data + head, chunk - head});
        if (!rest) return turns.failAt(index, rest.error());
        length += *rest;
      }
      buffer.noteUsed(length);
      readSoFar += length;
      const bool likelyFinal =
          length < chunk || (origSize > 0 && readSoFar >= static_cast<std::uint64_t>(origSize));
      turns.doneReading(index);

      const auto nonce = streamChunkNonce(prefixView, index);
      const std::span<std::uint8_t, aeadTagSize> tag(data + length, aeadTagSize);
      auto sealAs = [&](bool isFinal) {
        return xchacha20poly1305Seal(*key, nonce, asBytes(streamChunkAad(index, isFinal, saltB64)),
                                     {data, length}, tag);
      };
      if (auto s = sealAs(likelyFinal); !s) return turns.failAt(index, s.error());
      const auto isFinal = turns.awaitFinal(index);
      if (!isFinal) return;
      if (*isFinal != likelyFinal) {
        // Opening what was just sealed gives the plaintext back.
        Status s = xchacha20poly1305Open(*key, nonce, asBytes(streamChunkAad(index, likelyFinal, saltB64)),
                                         {data, length}, tag);
        if (s) s = sealAs(*isFinal);
        if (!s) return turns.failAt(index, s.error());
      }

      if (!turns.awaitWrite(index)) return;
      std::uint8_t frameHeader[streamFrameHeaderSize];
      frameHeader[0] = *isFinal ? 1 : 0;
      putBigEndian32(frameHeader + 1, static_cast<std::uint32_t>(length + aeadTagSize));
      if (auto s = writeAll(output, frameHeader, {data, length + aeadTagSize}); !s) {
        return turns.failAt(index, s.error());
      }
      ++sealed.Frames;
      sealed.Bytes += static_cast<std::int64_t>(length);
      if (progress) progress(static_cast<std::uint64_t>(sealed.Bytes), static_cast<std::uint64_t>(origSize));
      turns.doneWriting(index);
      if (*isFinal) return;
    }
  };
  for (std::size_t w = 0; w < chunkWorkers; ++w) {
    if (auto s = turns.start([worker, w] { worker(w); }); !s) return std::unexpected(s.error());
  }
  // Every return below stops the workers and waits for them; the buffers wipe what they held.
  if (auto s = turns.wait(); !s) return std::unexpected(s.error());
  return sealed;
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
                                    std::int64_t chunkSize, const ProgressFn& progress,
                                    std::span<const FileId> keys) {
  auto input = openInput(inPath);
  if (!input) return std::unexpected(input.error());
  return sealStreamFrom(*input, baseName(inPath), outPath, masterKey, chunkSize, progress, keys);
}

Result<StreamSealed> sealStreamInto(File& input, const std::string& filename, File& output,
                                    ByteView masterKey, std::int64_t chunkSize, const ProgressFn& progress) {
  const auto chunk = static_cast<std::size_t>(clampStreamChunkSize(chunkSize));
  auto origSize = fileSize(input);
  if (!origSize) return std::unexpected(origSize.error());
  return writeStream(input, output, *origSize, filename, masterKey, chunk, progress);
}

namespace {

// The stream goes to a temporary file renamed into place only when it is
// complete: a failure or a kill never leaves a partial stream under the
// destination name, nor truncates a file that was there.
ReplaceOptions sealedStreamOptions(std::optional<FileId> input, std::span<const FileId> keys) {
  ReplaceOptions options;
  options.Naming = TempNaming::PartSuffix;
  options.Input = input;
  options.Keys.assign(keys.begin(), keys.end());
  options.RefuseTerminal = true;  // binary
  return options;
}

// Writing plaintext straight into a device, FIFO or pipe would release it
// before the stream is authenticated, and a rename would replace the device
// node: those get the plaintext from a private hold once the final frame
// has been authenticated. A terminal gets none (it may be binary, and the
// sender chose it).
ReplaceOptions openedStreamOptions(std::span<const FileId> keys) {
  ReplaceOptions options;
  options.Keys.assign(keys.begin(), keys.end());
  options.Naming = TempNaming::PartSuffix;
  options.HoldUntilCommit = true;
  options.RefuseTerminal = true;
  return options;
}

}  // namespace

Status checkSealStreamDestination(const std::string& outPath, std::span<const FileId> keys) {
  return checkDestination(outPath, sealedStreamOptions(std::nullopt, keys));
}

Status checkOpenStreamDestination(const std::string& outPath, std::span<const FileId> keys) {
  return checkDestination(outPath, openedStreamOptions(keys));
}

Result<StreamSealed> sealStreamFrom(File& input, const std::string& filename, const std::string& outPath,
                                    ByteView masterKey, std::int64_t chunkSize, const ProgressFn& progress,
                                    std::span<const FileId> keys) {
  const auto chunk = static_cast<std::size_t>(clampStreamChunkSize(chunkSize));
  auto origSize = fileSize(input);
  if (!origSize) return std::unexpected(origSize.error());
  auto output = beginReplacement(outPath, sealedStreamOptions(fileIdOf(input), keys));
  if (!output) return std::unexpected(output.error());
  auto sealed = writeStream(input, output->file(), *origSize, filename, masterKey, chunk, progress);
  if (!sealed) return sealed;
  if (auto s = output->commit(); !s) return std::unexpected(s.error());
  return sealed;
}

Result<StreamHeader> readStreamHeader(ByteView first) {
  if (first.size() < streamHeaderSize) return fail("invalid QORM2-STREAM header");
  if (std::memcmp(first.data(), streamMagic.data(), streamMagic.size()) != 0)
    return fail("bad QORM2-STREAM magic");
  StreamHeader header;
  header.ChunkSize = getBigEndian32(first.data() + 56);
  header.MetaLength = getBigEndian32(first.data() + 60);
  if (header.MetaLength < streamMinMetaLength || header.MetaLength > streamMaxMetaLength)
    return fail("invalid metadata length");
  return header;
}

namespace {

// otherKindOf tells, for a file whose first bytes (`first`, all of them when
// fewer than the header's) are no stream header, which other kind this program
// writes it is, reading on from `input` as far as telling needs: Other when
// none, or when it begins as a stream does.
SealedKind otherKindOf(File& input, ByteView first) {
  std::string head(asText(first));
  bool ended = first.size() < streamHeaderSize;
  if (!ended) {
    head.resize(kindHeadLength);
    auto more = readFill(
        input, {reinterpret_cast<std::uint8_t*>(head.data()) + first.size(), kindHeadLength - first.size()});
    if (!more) return SealedKind::Other;
    head.resize(first.size() + *more);
    ended = head.size() < kindHeadLength;
  }
  const SealedKind kind = sealedKindOf(head, ended);
  return kind == SealedKind::Stream ? SealedKind::Other : kind;
}

}  // namespace

Result<StreamOpened> openStreamFile(const std::string& inPath, const std::string& outPath, ByteView masterKey,
                                    const ProgressFn& progress, std::span<const FileId> keys) {
  auto input = openInput(inPath);
  if (!input) return std::unexpected(input.error());
  // Only for the progress line: a size that cannot be read shows no total.
  const std::uint64_t inputSize = progress ? static_cast<std::uint64_t>(fileSize(*input).value_or(0)) : 0;

  std::array<std::uint8_t, streamHeaderSize> header{};
  auto got = readFill(*input, header);
  if (!got) return fail("invalid QORM2-STREAM header");
  // Length fields are checked before anything is allocated from them.
  auto fixed = readStreamHeader({header.data(), *got});
  if (!fixed) {
    if (auto kind = otherKindOf(*input, {header.data(), *got}); kind != SealedKind::Other)
      return std::unexpected(wrongKind(input->path(), kind));
    return std::unexpected(fixed.error());
  }
  const std::uint32_t metaLength = fixed->MetaLength;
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

  auto output = beginReplacement(outPath, openedStreamOptions(keys));
  if (!output) return std::unexpected(output.error());
  // Every return before the commit drops the output, which removes the temporary file.

  // Two workers take the frames in turn (chunk_turns.h), each reading,
  // authenticating and decrypting, and writing its frame in place in a buffer
  // as large as the largest frame it held, and wiping the plaintext once written.
  ChunkBuffer buffers[chunkWorkers];
  std::uint64_t consumed = streamHeaderSize + metaLength;  // these change in the read or write turn
  bool trailing = false;
  ChunkTurns turns;  // declared last: its workers use everything above
  auto worker = [&](std::size_t w) {
    ChunkBuffer& buffer = buffers[w];
    for (std::uint64_t index = w; turns.awaitRead(index); index += chunkWorkers) {
      bool isFinal = false;
      std::uint32_t length = 0;
      if (auto s = readFrameHeader(*input, isFinal, length); !s) return turns.failAt(index, s.error());
      if (auto s = buffer.reserve(length); !s) return turns.failAt(index, s.error());
      buffer.noteUsed(length);
      auto got = readFill(*input, {buffer.data(), length});
      if (!got || *got != length) return turns.failAt(index, Error{"truncated chunk payload"});
      consumed += streamFrameHeaderSize + length;
      const std::uint64_t consumedHere = consumed;
      if (isFinal) {
        // Nothing may follow the final frame (a failed read counts as its end).
        std::uint8_t extra;
        auto more = readFill(*input, {&extra, 1});
        trailing = more && *more == 1;
      }
      turns.tellFinal(index, isFinal);
      turns.doneReading(index);
      const std::size_t plainLength = length - aeadTagSize;
      std::uint8_t* data = buffer.data();
      const auto nonce = streamChunkNonce(noncePrefix, index);
      if (!xchacha20poly1305Open(*key, nonce, asBytes(streamChunkAad(index, isFinal, saltB64)),
                                 {data, plainLength}, ByteView{data + plainLength, aeadTagSize})) {
        return turns.failAt(index, Error{"chunk authentication tag failed"});
      }
      if (!turns.awaitWrite(index)) return;
      if (plainLength > 0) {
        auto written = writeAll(output->file(), {data, plainLength});
        zeroBytes({data, plainLength});
        if (!written) return turns.failAt(index, written.error());
      }
      opened.Bytes += static_cast<std::int64_t>(plainLength);
      ++opened.Frames;
      if (progress) progress(consumedHere, inputSize);
      turns.doneWriting(index);
      if (isFinal) return;
    }
  };
  for (std::size_t w = 0; w < chunkWorkers; ++w) {
    if (auto s = turns.start([worker, w] { worker(w); }); !s) return std::unexpected(s.error());
  }
  // Every return below stops the workers, waits for them and drops the
  // output, which removes the temporary file.
  if (auto s = turns.wait(); !s) return std::unexpected(s.error());
  if (trailing) return fail("unexpected trailing bytes after final chunk");
  // Flushed before the rename, so that the name never points at data still in flight.
  if (auto s = output->commit(); !s) return std::unexpected(s.error());
  return opened;
}

}  // namespace qorm2
