// openStreamFile on a fuzzed file under a fixed key. The first byte picks what
// the rest is:
//   even: the stream file itself (seeds are real stream files under the key);
//   odd:  a recipe sealed here under the key, so that the frame logic behind the
//         tags is reached: metadata length (1 byte) and text, then frames of
//         flag (1 byte), plaintext length (1 byte) and plaintext.
// After any failure no ".part_" file may remain and the destination must be absent.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/crypto/aead.h"
#include "platform/text/base64.h"
#include "stream/stream.h"

using namespace qorm2;

namespace {

constexpr std::array<std::uint8_t, 32> fuzzKey = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

void appendSealed(Bytes& out, ByteView key, ByteView nonce, const std::string& aad, ByteView plain) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + aeadTagSize);
  std::span<std::uint8_t, aeadTagSize> tag(out.data() + at + plain.size(), aeadTagSize);
  if (!xchacha20poly1305Seal(key, nonce, asBytes(aad), {out.data() + at, plain.size()}, tag)) std::abort();
}

void putBigEndian32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes buildStream(ByteView recipe) {
  std::array<std::uint8_t, 32> salt{};
  salt.fill(3);
  std::array<std::uint8_t, 16> prefix{};
  prefix.fill(5);
  const std::string saltB64 = base64Encode(salt);
  auto key = deriveStreamKey(fuzzKey, salt);
  if (!key) std::abort();
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    n = std::min(n, recipe.size() - at);
    ByteView part = recipe.subspan(at, n);
    at += n;
    return part;
  };
  ByteView lengthByte = take(1);
  ByteView metaText = take(lengthByte.empty() ? 0 : lengthByte[0]);

  Bytes out(streamMagic.begin(), streamMagic.end());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), prefix.begin(), prefix.end());
  putBigEndian32(out, 65536);
  putBigEndian32(out, static_cast<std::uint32_t>(metaText.size() + aeadTagSize));
  appendSealed(out, *key, streamMetaNonce(prefix), std::string(streamMetaAadPrefix) + saltB64, metaText);
  for (std::uint64_t index = 0; at < recipe.size(); ++index) {
    const std::uint8_t flag = take(1)[0];
    ByteView length = take(1);
    ByteView plain = take(length.empty() ? 0 : length[0]);
    // Low bits: the flag written and the flag authenticated; the rest is left as written.
    const bool aadFinal = (flag & 2) != 0;
    out.push_back(flag & 0x81);
    putBigEndian32(out, static_cast<std::uint32_t>(plain.size() + aeadTagSize));
    appendSealed(out, *key, streamChunkNonce(prefix, index), streamChunkAad(index, aadFinal, saltB64), plain);
  }
  return out;
}

bool anyLeftover(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != "in.qorm2s") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fuzz/run.sh points QORM2_FUZZ_TMP at a tmpfs directory: every successful open flushes its output.
  static const std::string dir = [] {
    const char* base = std::getenv("QORM2_FUZZ_TMP");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/stream-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const Bytes file = (data[0] & 1) ? buildStream(rest) : Bytes(rest.begin(), rest.end());

  const std::string inPath = dir + "/in.qorm2s";
  const std::string outPath = dir + "/out.bin";
  std::FILE* f = std::fopen(inPath.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);

  auto opened = openStreamFile(inPath, outPath, fuzzKey);
  if (!opened) {
    if (opened.error().message.empty() || anyLeftover(dir)) std::abort();
    return 0;
  }
  if (static_cast<std::int64_t>(std::filesystem::file_size(outPath)) != opened->Bytes) std::abort();
  std::remove(outPath.c_str());
  if (anyLeftover(dir)) std::abort();
  return 0;
}
