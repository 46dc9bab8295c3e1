// The .qorm2s format: round trips, the byte layout checked from outside, and
// every refusal of the reader with the state it leaves behind.
#include "stream/stream.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"
#include "platform/os/fileio.h"
#include "platform/text/base64.h"
#include "stream_fixture.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::TempDir;

// Independent AEAD for building and reading files from the format's formulas.
std::string sodiumSeal(ByteView key, ByteView nonce, std::string_view aad, std::string_view plain) {
  // Combined mode writes the ciphertext followed by its 16-byte tag, so an empty plaintext still
  // seals to 16 bytes.
  std::string out(plain.size() + 16, '\0');
  unsigned long long n = 0;
  // The call takes raw pointers and checks no lengths: the nonce must hold 24 bytes and the key
  // 32. The nullptr fills libsodium's unused secret-nonce argument.
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                             reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), reinterpret_cast<const unsigned char*>(aad.data()),
                                             aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

bool sodiumOpen(ByteView key, ByteView nonce, std::string_view aad, std::string_view cipher,
                std::string& plain) {
  // The caller must pass at least the 16 tag bytes; with fewer, the unsigned subtraction would
  // wrap to a huge size.
  plain.assign(cipher.size() - 16, '\0');
  unsigned long long n = 0;
  // Decryption takes the unused secret nonce before the ciphertext, unlike encryption, which takes
  // it after the AAD. It returns 0 only when the tag matches the ciphertext, AAD, nonce and key.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
             reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
             reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nonce.data(), key.data()) == 0;
}

// Builds the 24-byte XChaCha20 nonce as the 16-byte prefix from the file header followed by the
// counter in 8 big-endian bytes. Counter 1 thus ends in seven zero bytes and 01. Chunks count up
// from 0, while the metadata uses 0xFFFFFFFFFFFFFFFE, so the two do not share a nonce under the
// one stream key.
Bytes nonceFor(const std::string& prefix16, std::uint64_t counter) {
  Bytes nonce(prefix16.begin(), prefix16.end());
  // Shifts run from 56 down to 0, and the cast keeps the low byte of each result, so the most
  // significant byte goes first.
  for (int i = 7; i >= 0; --i) nonce.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  return nonce;
}

// Ties a chunk to its position, its final flag and its stream's salt. None of these is encrypted,
// but a frame that is moved, reflagged or taken from another stream is opened with a different AAD
// and fails its tag.
std::string chunkAad(std::uint64_t i, int flag, const std::string& saltB64) {
  // The longest result fits: 22 characters of fixed text, up to 20 index digits, two separators, a
  // one-digit flag and 44 salt characters make 89, plus the terminator.
  char buf[128];
  std::snprintf(buf, sizeof buf, "QORM2-STREAM|v2|chunk|%llu|%d|%s", static_cast<unsigned long long>(i), flag,
                saltB64.c_str());
  return buf;
}

TEST(StreamRoundTrip, FrameCountsAtChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::int64_t frames;
  };
  // The frame count is the size divided by 65536, rounded up, but at least 1. A size that is an
  // exact multiple gets no extra empty frame: 3 * 65536 gives 3 frames with the last one full, and
  // one byte more gives a fourth frame of 1 byte.
  const Case cases[] = {{0, 1},     {1, 1},         {65535, 1},        {65536, 1},
                        {65537, 2}, {3 * 65536, 3}, {3 * 65536 + 1, 4}};
  TempDir dir;
  const Bytes key = testKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string plain = pattern(c.size);
    // The same three names are reused in every pass, so from the second case on both sealing and
    // opening also replace an existing file. The metadata check below expects this base name
    // without its directory.
    const std::string in = dir.write("in.bin", plain);
    auto sealed = sealStreamFile(in, dir.path("s.qorm2s"), key, 65536);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->Frames, c.frames);
    EXPECT_EQ(sealed->Bytes, static_cast<std::int64_t>(c.size));
    auto opened = openStreamFile(dir.path("s.qorm2s"), dir.path("out.bin"), key);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->Frames, c.frames);
    EXPECT_EQ(opened->Bytes, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(opened->Meta.Filename, "in.bin");
    EXPECT_EQ(opened->Meta.Mime, "application/octet-stream");
    EXPECT_EQ(opened->Meta.OrigSize, static_cast<std::int64_t>(c.size));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both file contents, as EXPECT_EQ
    // would.
    EXPECT_TRUE(dir.read("out.bin") == plain);
    EXPECT_TRUE(partFiles(dir).empty());
  }
}

TEST(StreamRoundTrip, EmptyInputIsHeaderMetadataAndOneEmptyFinalFrame) {
  TempDir dir;
  const Bytes key = testKey();
  const std::string in = dir.write("empty", "");
  ASSERT_TRUE(sealStreamFile(in, dir.path("e.qorm2s"), key, 0));
  const std::string file = dir.read("e.qorm2s");
  const std::uint32_t m = be32(file, 60);
  // The 21 bytes are the frame's flag, its 4-byte length and a bare 16-byte tag.
  ASSERT_EQ(file.size(), 64 + m + 21);
  EXPECT_EQ(file[64 + m], 1);
  // The length field counts the tag as well, so an empty chunk records 16 and not 0.
  EXPECT_EQ(be32(file, 64 + m + 1), 16u);
}

TEST(StreamRoundTrip, ChunkSizeIsClampedAndRecorded) {
  // Requests are held to 65536 through 16777216. Zero and negative values land on the lower bound,
  // and the pairs just inside and outside each limit pin where the clamp starts.
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 65536},     {-7, 65536},          {1000, 65536},        {65535, 65536},
      {65537, 65537}, {16777216, 16777216}, {16777217, 16777216}, {INT64_MAX, 16777216}};
  TempDir dir;
  const Bytes key = testKey();
  // 70000 bytes lies between the small recorded sizes and the maximum, so the frame count shows
  // which size was really used: two frames at 65536 or 65537, one at 16777216.
  const std::string plain = pattern(70000);
  const std::string in = dir.write("in", plain);
  for (auto [requested, recorded] : cases) {
    SCOPED_TRACE(requested);
    auto sealed = sealStreamFile(in, dir.path("c.qorm2s"), key, requested);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->Frames, recorded < 70000 ? 2 : 1);
    const std::string file = dir.read("c.qorm2s");
    EXPECT_EQ(be32(file, 56), recorded);
    // Frames start after the 64-byte header and the metadata, whose sealed length is stored at
    // offset 60.
    const std::size_t firstFrame = 64 + be32(file, 60);
    // The length sits one byte in, behind the flag. For a recorded size of 65537 it is 65537 + 16
    // = 65553; for the maximum, the whole input fits and it is 70016.
    EXPECT_EQ(be32(file, firstFrame + 1), std::min<std::uint32_t>(recorded, 70000) + 16);
  }
}

// Reads a file the program wrote with nothing but the format's formulas and an
// independent AEAD.
TEST(StreamFormat, WrittenFileParsesFieldByField) {
  TempDir dir;
  const Bytes key = testKey(7);
  // This is 131077 bytes, the orig_size expected in the metadata, and leaves 5 bytes for the third
  // frame.
  const std::string plain = pattern(2 * 65536 + 5);
  const std::string in = dir.write("report.dat", plain);
  ASSERT_TRUE(sealStreamFile(in, dir.path("r.qorm2s"), key, 65536));
  const std::string file = dir.read("r.qorm2s");

  // A fatal check, because the fixed offsets read below need a complete header.
  ASSERT_GE(file.size(), 64u);
  // The explicit length is needed because the magic contains a zero byte; without it the string
  // would end after "QORM2S".
  EXPECT_EQ(file.substr(0, 8), std::string("QORM2S\x00\x02", 8));
  const std::string salt = file.substr(8, 32);
  const std::string prefix = file.substr(40, 16);
  EXPECT_EQ(be32(file, 56), 65536u);
  const std::uint32_t m = be32(file, 60);

  // The file key never encrypts directly. The salt from this file's header and a fixed label turn
  // it into a 32-byte key for this stream, which seals both the metadata and the chunks.
  auto streamKey = hkdfSha384(key, asBytes(salt), asBytes("QORM2-STREAM-V2"), 32);
  ASSERT_TRUE(streamKey);
  const std::string saltB64 = base64Encode(asBytes(salt));
  // 32 bytes make 11 base64 groups, or 44 characters with padding. The padding matters because
  // this text goes into the AAD, where one missing character makes authentication fail.
  ASSERT_EQ(saltB64.size(), 44u);
  std::string metaText;
  ASSERT_TRUE(sodiumOpen(*streamKey, nonceFor(prefix, 0xFFFFFFFFFFFFFFFEull),
                         "QORM2-STREAM|v2|meta|" + saltB64, file.substr(64, m), metaText));
  EXPECT_EQ(m, metaText.size() + 16);
  // Key order and the absence of spaces are pinned here. The value of ts is not, so the text is
  // compared as a prefix and only its closing brace is checked after that.
  EXPECT_TRUE(metaText.starts_with(
      R"({"filename":"report.dat","mime":"application/octet-stream","orig_size":131077,"ts":)"))
      << metaText;
  EXPECT_EQ(metaText.back(), '}');

  std::size_t at = 64 + m;
  std::string recovered;
  const std::uint32_t expectedLengths[] = {65536 + 16, 65536 + 16, 5 + 16};
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Makes sure the flag and the length can be read before they are used.
    ASSERT_LE(at + 5, file.size());
    const int flag = file[at];
    EXPECT_EQ(flag, i == 2 ? 1 : 0);
    const std::uint32_t length = be32(file, at + 1);
    EXPECT_EQ(length, expectedLengths[i]);
    std::string chunk;
    // The index comes from the loop and is not stored in the frame, so success also proves that
    // the writer numbered its chunks 0, 1, 2.
    ASSERT_TRUE(sodiumOpen(*streamKey, nonceFor(prefix, i), chunkAad(i, flag, saltB64),
                           file.substr(at + 5, length), chunk));
    recovered += chunk;
    // Steps over the 5-byte frame header and the sealed chunk; a full frame takes 5 + 65552 =
    // 65557 bytes.
    at += 5 + length;
  }
  EXPECT_EQ(at, file.size());  // nothing after the final frame
  EXPECT_TRUE(recovered == plain);
}

// Builds a stream file from the format's formulas (frames of uneven sizes, an
// empty non-final frame, a chunk-size field nobody reads) and opens it.
TEST(StreamFormat, FileBuiltFromFormulasOpens) {
  TempDir dir;
  const Bytes key = testKey(40);
  const std::string salt = pattern(32), prefix = pattern(16).substr(0, 16);
  auto streamKey = hkdfSha384(key, asBytes(salt), asBytes("QORM2-STREAM-V2"), 32);
  ASSERT_TRUE(streamKey);
  const std::string saltB64 = base64Encode(asBytes(salt));
  // "FileName" in mixed case and the unknown key "x" are deliberate: the reader has to accept
  // both. The orig_size of 9 agrees with the chunk lengths 3 + 0 + 6.
  const std::string meta =
      R"({"FileName":"orig.txt","mime":"text/plain","orig_size":9,"ts":1700000000,"x":[1]})";
  const std::string metaCipher = sodiumSeal(*streamKey, nonceFor(prefix, 0xFFFFFFFFFFFFFFFEull),
                                            "QORM2-STREAM|v2|meta|" + saltB64, meta);

  std::string file("QORM2S\x00\x02", 8);
  // The eight zero bytes hold the places of the chunk size at 56 and the metadata length at 60,
  // completing 8 + 32 + 16 + 8 = 64 header bytes.
  file += salt + prefix + std::string(8, '\0');
  // A value below the writer's minimum that fits none of the frames, so opening succeeds only if
  // the frames' own lengths are used.
  putBe32(file, 56, 12345);
  putBe32(file, 60, static_cast<std::uint32_t>(metaCipher.size()));
  file += metaCipher;
  // The empty middle chunk carries flag 0. It shows that the flag ends a stream and that an empty
  // chunk does not.
  const std::string chunks[] = {"abc", "", "defghi"};
  for (std::uint64_t i = 0; i < 3; ++i) {
    const int flag = i == 2 ? 1 : 0;
    // The flag sealed into the AAD must equal the one written to the frame header, since the
    // reader rebuilds the AAD from the header.
    const std::string c = sodiumSeal(*streamKey, nonceFor(prefix, i), chunkAad(i, flag, saltB64), chunks[i]);
    std::string frameHeader(5, '\0');
    frameHeader[0] = static_cast<char>(flag);
    putBe32(frameHeader, 1, static_cast<std::uint32_t>(c.size()));
    file += frameHeader + c;
  }
  const std::string in = dir.write("built.qorm2s", file);
  auto opened = openStreamFile(in, dir.path("plain.txt"), key);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->Frames, 3);
  EXPECT_EQ(opened->Bytes, 9);
  EXPECT_EQ(opened->Meta.Filename, "orig.txt");  // keys match without regard to case
  EXPECT_EQ(opened->Meta.Mime, "text/plain");
  EXPECT_EQ(opened->Meta.OrigSize, 9);
  EXPECT_EQ(opened->Meta.TS, 1700000000);
  EXPECT_EQ(dir.read("plain.txt"), "abcdefghi");
}

TEST_F(StreamDamage, EveryFailureInCheckOrder) {
  // Each change works on a fresh copy of the intact stream, so no case sees the damage of another.
  auto with = [&](auto change) {
    std::string f = good;
    change(f);
    return f;
  };
  auto cut = [&](std::size_t n) { return good.substr(0, n); };
  // The range is half open, so the start of the next frame serves as the end of this one.
  auto frameBytes = [&](std::size_t start, std::size_t end) { return good.substr(start, end - start); };

  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // Several rows break more than one rule, and the expected message shows which check comes first:
  // a 10-byte file with a correct magic is refused for its size. Limits are probed from both
  // sides. Metadata may be 16 to 1048576 bytes, so 15 and 1048577 are invalid while 1048576 passes
  // and then runs out of file. A frame length may be 16 to 16777280 in the same way. Offset frame1
  // - 1 is the last tag byte of frame 0.
  const Case cases[] = {
      {"10 bytes, magic-like start", std::string("QORM2S\x00\x02xx", 10), "invalid QORM2-STREAM header"},
      {"63 bytes of garbage", std::string(63, 'z'), "invalid QORM2-STREAM header"},
      {"empty file", "", "invalid QORM2-STREAM header"},
      {"magic changed", with([](std::string& f) { f[7] = 3; }), "bad QORM2-STREAM magic"},
      {"garbage of header size", std::string(64, 'z'), "bad QORM2-STREAM magic"},
      {"metadata length 15", with([](std::string& f) { putBe32(f, 60, 15); }), "invalid metadata length"},
      {"metadata length 1048577", with([](std::string& f) { putBe32(f, 60, 1048577); }),
       "invalid metadata length"},
      {"metadata length 4 GiB", with([](std::string& f) { putBe32(f, 60, 0xFFFFFFFF); }),
       "invalid metadata length"},
      {"metadata length 1 MiB, file shorter", with([](std::string& f) { putBe32(f, 60, 1048576); }),
       "truncated metadata"},
      {"cut inside metadata", cut(metaEnd - 1), "truncated metadata"},
      {"header only", cut(64), "truncated metadata"},
      {"salt changed", with([](std::string& f) { f[9] ^= 1; }), "metadata authentication failed"},
      {"nonce prefix changed", with([](std::string& f) { f[41] ^= 1; }), "metadata authentication failed"},
      {"metadata byte changed", with([&](std::string& f) { f[70] ^= 1; }), "metadata authentication failed"},
      {"cut after metadata", cut(metaEnd), "missing final stream sentinel (truncated stream)"},
      {"final frame removed", cut(frame2), "missing final stream sentinel (truncated stream)"},
      {"cut 1 byte into a frame header", cut(frame1 + 1), "truncated chunk frame header"},
      {"cut 4 bytes into a frame header", cut(frame1 + 4), "truncated chunk frame header"},
      {"flag 2", with([&](std::string& f) { f[frame1] = 2; }), "corrupt chunk frame"},
      {"flag 255", with([&](std::string& f) { f[metaEnd] = '\xff'; }), "corrupt chunk frame"},
      {"length 15", with([&](std::string& f) { putBe32(f, frame1 + 1, 15); }), "corrupt chunk frame"},
      {"length 16777281", with([&](std::string& f) { putBe32(f, frame1 + 1, 16777281); }),
       "corrupt chunk frame"},
      {"length 4 GiB", with([&](std::string& f) { putBe32(f, metaEnd + 1, 0xFFFFFFFF); }),
       "corrupt chunk frame"},
      {"length 16777280 passes the check", with([&](std::string& f) { putBe32(f, frame1 + 1, 16777280); }),
       "truncated chunk payload"},
      {"cut inside a ciphertext", cut(frame1 + 5 + 100), "truncated chunk payload"},
      {"cut inside the final tag", cut(good.size() - 1), "truncated chunk payload"},
      {"ciphertext byte changed", with([&](std::string& f) { f[frame1 + 5 + 7] ^= 0x80; }),
       "chunk authentication tag failed"},
      {"tag byte changed", with([&](std::string& f) { f[frame1 - 1] ^= 1; }),
       "chunk authentication tag failed"},
      {"frames 0 and 1 swapped",
       good.substr(0, metaEnd) + frameBytes(frame1, frame2) + frameBytes(metaEnd, frame1) +
           good.substr(frame2),
       "chunk authentication tag failed"},
      {"frame 1 repeated", good.substr(0, frame2) + frameBytes(frame1, frame2) + good.substr(frame2),
       "chunk authentication tag failed"},
      {"middle frame dropped", good.substr(0, frame1) + good.substr(frame2),
       "chunk authentication tag failed"},
      {"last frame flagged 0", with([&](std::string& f) { f[frame2] = 0; }),
       "chunk authentication tag failed"},
      {"first frame flagged 1", with([&](std::string& f) { f[metaEnd] = 1; }),
       "chunk authentication tag failed"},
      {"one trailing byte", good + "x", "unexpected trailing bytes after final chunk"},
      {"a whole extra frame", good + frameBytes(frame2, good.size()),
       "unexpected trailing bytes after final chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openDamaged(c.file), c.message);
  }
}

TEST_F(StreamDamage, WrongKeyFailsBeforeAnythingIsCreated) {
  const std::string in = dir.write("bad.qorm2s", good);
  // The metadata is the first thing opened with the derived key, so a wrong key is found there,
  // before an output file is needed.
  auto opened = openStreamFile(in, dir.path("never.txt"), testKey(1));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "metadata authentication failed");
  EXPECT_FALSE(std::filesystem::exists(dir.path("never.txt")));
  EXPECT_TRUE(partFiles(dir).empty());
}

TEST_F(StreamDamage, FrameFromAnotherStreamFails) {
  // The second stream has the same plaintext, key and chunk size, so its frame 1 matches in index,
  // flag and length. What sets it apart is the salt and nonce prefix of its own header.
  const std::string in = dir.write("in2.bin", plain);
  ASSERT_TRUE(sealStreamFile(in, dir.path("other.qorm2s"), key, 65536));
  const std::string other = dir.read("other.qorm2s");
  // Computed from the other file because its metadata holds a different filename and may differ in
  // length.
  const std::size_t otherMetaEnd = 64 + be32(other, 60);
  // A full frame is 65536 + 21 bytes, so skipping one from the end of the metadata reaches frame
  // 1, and the same count copies it whole.
  const std::string mixed =
      good.substr(0, frame1) + other.substr(otherMetaEnd + 65536 + 21, 65536 + 21) + good.substr(frame2);
  EXPECT_EQ(openDamaged(mixed), "chunk authentication tag failed");
}

TEST_F(StreamDamage, TrailingByteCreatesNoOutput) {
  // Every frame here authenticates, and only the byte after the final one is wrong. The
  // destination must therefore not appear until the end of the file has been checked.
  const std::string in = dir.write("bad.qorm2s", good + "x");
  EXPECT_FALSE(openStreamFile(in, dir.path("none.txt"), key));
  EXPECT_FALSE(std::filesystem::exists(dir.path("none.txt")));
  EXPECT_TRUE(partFiles(dir).empty());
}

TEST_F(StreamDamage, ChunkSizeFieldIsNotRead) {
  std::string f = good;
  // The field is in neither the metadata AAD nor the chunk AAD, and the reader takes its sizes
  // from the frame headers, so even 1 changes nothing.
  putBe32(f, 56, 1);
  EXPECT_EQ(openDamaged(f), "opened");
  EXPECT_TRUE(dir.read("dest.txt") == plain);
}

// Long enough for each worker to take many chunks, with the final chunk
// landing on either worker and on every kind of boundary.
TEST(StreamWorkers, RoundTripsOfManyChunks) {
  struct Case {
    std::size_t chunk, size;
  };
  // The first three sizes straddle a boundary: 8 frames with a last chunk of 65535 bytes, 8 full
  // frames, then 9 with a last chunk of 1 byte. The final row cuts 11 MiB + 1 into 2 MiB chunks,
  // giving 6 frames whose last holds 1 MiB + 1.
  const Case cases[] = {
      {65536, 8 * 65536 - 1},  {65536, 8 * 65536},  {65536, 8 * 65536 + 1},
      {65536, 17 * 65536 + 5}, {65536, 16 * 65536}, {2 * 1048576, 11 * 1048576 + 1},
  };
  TempDir dir;
  const Bytes key = testKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk) + " / " + std::to_string(c.size));
    const std::string plain = pattern(c.size);
    const std::string in = dir.write("in.bin", plain);
    auto sealed = sealStreamFile(in, dir.path("s.qorm2s"), key, static_cast<std::int64_t>(c.chunk));
    ASSERT_TRUE(sealed) << sealed.error().message;
    // Rounds up, with the one-frame minimum for empty input.
    const std::size_t frames = c.size == 0 ? 1 : (c.size + c.chunk - 1) / c.chunk;
    EXPECT_EQ(sealed->Frames, static_cast<std::int64_t>(frames));
    // Checks the frames as written, as pairs of flag and length, so that a writer and reader
    // sharing the same mistake cannot pass on the round trip alone.
    const auto layout = frameLayout(dir.read("s.qorm2s"));
    ASSERT_EQ(layout.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const bool last = i + 1 == frames;
      EXPECT_EQ(layout[i].first, last ? 1 : 0) << i;
      // The last chunk holds what the full ones before it leave; for 17 * 65536 + 5 that is 5
      // bytes, stored as 21.
      EXPECT_EQ(layout[i].second, (last ? c.size - i * c.chunk : c.chunk) + 16) << i;
    }
    auto opened = openStreamFile(dir.path("s.qorm2s"), dir.path("out.bin"), key);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->Frames, static_cast<std::int64_t>(frames));
    EXPECT_EQ(opened->Bytes, static_cast<std::int64_t>(c.size));
    EXPECT_TRUE(dir.read("out.bin") == plain);
    EXPECT_TRUE(partFiles(dir).empty());
  }
}

// Frames of every size in one stream: later ones larger than the first (a
// buffer then grows), empty or tiny, many for each worker.
TEST(StreamWorkers, FramesOfUnevenSizesOpen) {
  TempDir dir;
  const Bytes key = testKey(9);
  const std::string salt = pattern(40).substr(8, 32), prefix = pattern(16);
  auto streamKey = hkdfSha384(key, asBytes(salt), asBytes("QORM2-STREAM-V2"), 32);
  ASSERT_TRUE(streamKey);
  const std::string saltB64 = base64Encode(asBytes(salt));
  const std::string metaCipher = sodiumSeal(*streamKey, nonceFor(prefix, 0xFFFFFFFFFFFFFFFEull),
                                            "QORM2-STREAM|v2|meta|" + saltB64, R"({"filename":"u"})");
  std::string file("QORM2S\x00\x02", 8);
  file += salt + prefix + std::string(8, '\0');
  putBe32(file, 60, static_cast<std::uint32_t>(metaCipher.size()));
  file += metaCipher;
  // Small frames stand beside large ones, so neighbouring chunks take very different times to open
  // and the output still has to come out in stream order. The 14 frames hold 1635560 bytes
  // together.
  const std::size_t sizes[] = {3, 0, 200000, 1, 0, 70000, 5, 300000, 0, 2, 65536, 9, 1000000, 4};
  std::string plain;
  for (std::uint64_t i = 0; i < std::size(sizes); ++i) {
    const int flag = i + 1 == std::size(sizes) ? 1 : 0;
    // Takes sizes[i] bytes of the pattern starting at offset i, so chunks do not all begin at the
    // same point of it and misplaced output is easier to notice.
    const std::string chunk = pattern(sizes[i] + i).substr(i);
    plain += chunk;
    const std::string c = sodiumSeal(*streamKey, nonceFor(prefix, i), chunkAad(i, flag, saltB64), chunk);
    std::string frameHeader(5, '\0');
    frameHeader[0] = static_cast<char>(flag);
    putBe32(frameHeader, 1, static_cast<std::uint32_t>(c.size()));
    file += frameHeader + c;
  }
  const std::string in = dir.write("uneven.qorm2s", file);
  auto opened = openStreamFile(in, dir.path("plain"), key);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->Frames, static_cast<std::int64_t>(std::size(sizes)));
  EXPECT_EQ(opened->Bytes, static_cast<std::int64_t>(plain.size()));
  EXPECT_TRUE(dir.read("plain") == plain);
}

// Damage far into a stream of twenty frames, after several frames of
// plaintext have gone to the temporary file: the same message as anywhere
// else, the destination untouched and no temporary file left.
TEST(StreamWorkers, FailuresDeepInAStreamLeaveNothing) {
  TempDir dir;
  const Bytes key = testKey();
  const std::string in = dir.write("in.bin", pattern(19 * 65536 + 100));
  ASSERT_TRUE(sealStreamFile(in, dir.path("good.qorm2s"), key, 65536));
  const std::string good = dir.read("good.qorm2s");
  const std::size_t metaEnd = 64 + be32(good, 60);
  // Valid for frames 0 to 19, because every frame before the last is full and takes 65557 bytes.
  auto frameAt = [&](std::size_t i) { return metaEnd + i * (5 + 65536 + 16); };
  const std::size_t last = frameAt(19);
  // Confirms the layout that the damage offsets below rely on; otherwise a case could hit a
  // different field than its name says.
  ASSERT_EQ(good.size(), last + 5 + 100 + 16);
  auto with = [&](auto change) {
    std::string f = good;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  const Case cases[] = {
      {"last frame's tag changed", with([&](std::string& f) { f[f.size() - 1] ^= 1; }),
       "chunk authentication tag failed"},
      {"last frame flagged 0", with([&](std::string& f) { f[last] = 0; }), "chunk authentication tag failed"},
      {"frame 12 changed", with([&](std::string& f) { f[frameAt(12) + 100] ^= 4; }),
       "chunk authentication tag failed"},
      {"frame 15 flagged 2", with([&](std::string& f) { f[frameAt(15)] = 2; }), "corrupt chunk frame"},
      {"cut inside frame 16", good.substr(0, frameAt(16) + 30000), "truncated chunk payload"},
      // The cut is found while frame 12 is still being opened by the other worker.
      {"frame 12 changed, cut inside frame 13",
       with([&](std::string& f) {
         // The cut leaves frame 13 its header and 29995 payload bytes. Although that can be
         // noticed first, the error of the earlier frame 12 must be the one reported, so the
         // message does not depend on worker timing.
         f[frameAt(12) + 100] ^= 4;
         f.resize(frameAt(13) + 30000);
       }),
       "chunk authentication tag failed"},
      {"cut inside the last frame", good.substr(0, good.size() - 1), "truncated chunk payload"},
      {"cut before the last frame", good.substr(0, last), "missing final stream sentinel (truncated stream)"},
      {"cut inside the last frame header", good.substr(0, last + 2), "truncated chunk frame header"},
      {"trailing bytes", good + "xyz", "unexpected trailing bytes after final chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir.write("bad.qorm2s", c.file);
    // Written anew for each case, so the check below shows that a failed open keeps a file that
    // was already there.
    dir.write("dest.txt", "OLD");
    auto opened = openStreamFile(bad, dir.path("dest.txt"), key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_EQ(dir.read("dest.txt"), "OLD");
    EXPECT_TRUE(partFiles(dir).empty());
  }
}

// Progress comes once per frame, growing, and ends at the whole.
TEST(StreamWorkers, ProgressOncePerFrameInOrder) {
  TempDir dir;
  const Bytes key = testKey();
  const std::string in = dir.write("in.bin", pattern(10 * 65536 + 7));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // Appends without a lock, so the test relies on progress calls not overlapping.
  auto record = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  ASSERT_TRUE(sealStreamFile(in, dir.path("s.qorm2s"), key, 65536, record));
  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Sealing counts plaintext bytes: 65536, 131072 and so on. The eleventh step would be 720896
    // and is capped at the input size of 655367.
    EXPECT_EQ(seen[i].first, std::min<std::uint64_t>((i + 1) * 65536, 10 * 65536 + 7)) << i;
    EXPECT_EQ(seen[i].second, 10u * 65536 + 7);
  }
  // Opening is recorded separately, so its count must start from zero.
  seen.clear();
  ASSERT_TRUE(openStreamFile(dir.path("s.qorm2s"), dir.path("out"), key, record));
  const std::string stream = dir.read("s.qorm2s");
  const std::uint64_t metaEnd = 64 + be32(stream, 60);
  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Opening counts bytes of the stream file, so the first report already includes the header and
    // metadata: metaEnd + 65557. The last frame is short, and its report equals the file size.
    EXPECT_EQ(seen[i].first, i < 10 ? metaEnd + (i + 1) * (5 + 65536 + 16) : stream.size()) << i;
    EXPECT_EQ(seen[i].second, stream.size());
  }
}

}  // namespace
}  // namespace qorm2
