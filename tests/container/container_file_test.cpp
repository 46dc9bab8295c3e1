// seal, unseal, pq-seal and pq-unseal through the paths that read and write in
// pieces: round trips across the piece and bucket boundaries, texts that only a
// whole-text reader would expect to handle, and failures that leave nothing behind.
#include "container/container_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

const Bytes testKey(32, 0x42);
const std::string keyB64 = base64Encode(testKey);

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::set<std::string> namesIn(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  return names;
}

// sealFramed seals a framed payload (length prefix + inner text + fill) as
// another writer could, with `extra` members placed before "ciphertext_b64".
std::string sealFramed(std::string_view inner, std::string_view extra = "") {
  Bytes payload(4 + inner.size() + 5, 0xEE);
  putBigEndian32(payload.data(), static_cast<std::uint32_t>(inner.size()));
  std::memcpy(payload.data() + 4, inner.data(), inner.size());
  std::array<std::uint8_t, 16> salt{3};
  std::array<std::uint8_t, 24> nonce{5};
  const std::string saltB64 = base64Encode(salt);
  const std::string aad = "QORM2|v2|xchacha20poly1305|" + saltB64;
  auto subkey = hkdfSha256(testKey, salt, asBytes("QORM2-CONTAINER-V2"), 32);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_TRUE(xchacha20poly1305Seal(*subkey, nonce, asBytes(aad), payload, tag));
  payload.insert(payload.end(), tag.begin(), tag.end());
  return fmt::format(R"({{"format":"QORM2","version":2,"cipher":"XChaCha20-Poly1305-IETF","salt_b64":"{}",)"
                     R"("nonce_b64":"{}","aad":"{}",{}"ciphertext_b64":"{}"}})",
                     saltB64, base64Encode(nonce), aad, extra, base64Encode(payload));
}

// Sizes that put the inner text on both sides of the first bucket's end, and the
// file, the payload and the container text on both sides of the pieces they are
// read and written in (768 KiB of payload, 1 MiB of text); the last two are
// opened on two threads (a ciphertext of over 4 MiB), and the last is sealed on
// two threads (a file of over 4 MiB, whose pieces carry every remainder of
// their ciphertext's base64 groups on to the next).
TEST(ContainerFiles, RoundTripAcrossBucketAndPieceBoundaries) {
  TempDir dir;
  std::set<std::string> padded;
  std::vector<std::size_t> sizes{0, 1, 2, 3, 511, 512, 513};
  for (std::size_t n = 2980; n < 3010; ++n) sizes.push_back(n);
  for (std::size_t n : {786427u, 786428u, 786432u, 786433u, 786437u, 3u * 1048576 / 4 * 3 + 1u,
                        2u * 786432u + 5u, 3u * 1048576 + 1u, 6u * 786432u + 7u})
    sizes.push_back(n);
  for (std::size_t n : sizes) {
    const std::string plain = randomBytes(n, static_cast<unsigned>(n));
    const std::string in = dir.write("p", plain);
    const std::string sealedPath = dir.path("p.qorm2");
    auto sealed = runCli({"seal", "-in", in, "-key", keyB64});
    ASSERT_EQ(sealed.status, 0) << n << sealed.err;
    const std::string text = dir.read("p.qorm2");
    EXPECT_EQ(sealed.out, fmt::format("Sealed {} -> {} ({} bytes)\n", in, sealedPath, text.size()));
    // The text opens whole in memory too, and says how the payload was padded.
    auto whole = unsealQorm2(text, testKey);
    ASSERT_TRUE(whole) << n << whole.error().message;
    EXPECT_EQ(asText(whole->plaintext.view()), plain) << n;
    padded.insert(text.substr(text.find("\"padded_bytes\": "), 24));

    auto unsealed = runCli({"unseal", "-in", sealedPath, "-out", dir.path("o"), "-key", keyB64});
    ASSERT_EQ(unsealed.status, 0) << n << unsealed.err;
    EXPECT_EQ(unsealed.out,
              fmt::format("Unsealed {} -> {} (orig_filename=p, {} bytes)\n", sealedPath, dir.path("o"), n));
    EXPECT_EQ(dir.read("o"), plain) << n;
  }
  EXPECT_TRUE(padded.contains("\"padded_bytes\": 4096,\n  ")) << *padded.begin();
  EXPECT_TRUE(padded.contains("\"padded_bytes\": 8192,\n  "));
}

TEST(ContainerFiles, BundlesRoundTripInPieces) {
  TempDir dir;
  ASSERT_EQ(runCli({"pq-keygen", "-out", dir.path("k")}).status, 0);
  for (std::size_t n : {0u, 5u, 786433u, 1500000u}) {
    const std::string plain = randomBytes(n, 9);
    const std::string in = dir.write("b", plain);
    auto sealed = runCli({"pq-seal", "-in", in, "-pub", dir.path("k.pub.json")});
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    auto opened = runCli(
        {"pq-unseal", "-in", in + ".cnsa2.qorm2", "-sec", dir.path("k.sec.json"), "-out", dir.path("o")});
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(dir.read("o"), plain) << n;
  }
}

// Texts another writer may produce: long strings elsewhere, a key in other
// letter case repeated (the last one counts), escapes inside the base64 text.
// Each opens in pieces exactly as it opens whole.
TEST(ContainerFiles, UnusualTextsOpenAsTheyDoWhole) {
  TempDir dir;
  const std::string data = base64Encode(asBytes(randomBytes(30000, 4)));
  const std::string inner = R"({"meta":{"filename":"u"},"data_b64":")" + data + "\"}";
  const std::string longJunk(40000, 'x');
  // data_b64 with line breaks written as escapes (the decoder skips them), and
  // with an escaped "/" only.
  std::string wrapped;
  for (std::size_t i = 0; i < data.size(); i += 76) wrapped += data.substr(i, 76) + "\\r\\n";
  std::string slashEscaped = data;
  slashEscaped.replace(slashEscaped.find('/'), 1, "\\/");
  auto innerWith = [](const std::string& b64) { return R"({"meta":{"filename":"u"},"data_b64":")" + b64 + "\"}"; };
  std::string escaped = sealFramed(inner);
  const std::size_t ct = escaped.find("ciphertext_b64") + 17;
  escaped.replace(escaped.find('/', ct), 1, "\\/");  // most likely present in 40 kB of base64
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", sealFramed(inner)},
      {"junk member", sealFramed(inner, R"("note":")" + longJunk + R"(",)")},
      {"repeated key", sealFramed(inner, R"("CipherText_B64":")" + longJunk + R"(",)")},
      {"null after", sealFramed(inner).insert(sealFramed(inner).size() - 1, R"(,"CIPHERTEXT_B64":null)")},
      {"escaped base64", escaped},
      {"data with escaped line breaks", sealFramed(innerWith(wrapped))},
      {"data with an escaped slash", sealFramed(innerWith(slashEscaped))},
      {"long aad",
       sealFramed(inner).replace(sealFramed(inner).find("\"aad\":\""), 7, "\"aad\":\"" + longJunk)},
  };
  for (const auto& [name, text] : cases) {
    const std::string path = dir.write("c", text);
    auto whole = unsealQorm2(text, testKey);
    auto r = runCli({"unseal", "-in", path, "-out", dir.path("o"), "-key", keyB64});
    if (whole) {
      ASSERT_EQ(r.status, 0) << name << r.err;
      EXPECT_EQ(dir.read("o"), asText(whole->plaintext.view())) << name;
    } else {
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_EQ(r.err, whole.error().message + "\n") << name;
    }
    std::filesystem::remove(dir.path("o"));
  }
}

// Failures after the output was begun leave neither it nor its temporary, and
// the errors come in the order that opening in memory gives them.
TEST(ContainerFiles, FailuresLeaveNothingAndKeepTheirOrder) {
  TempDir dir;
  const std::string in = dir.write("p", randomBytes(100000, 1));
  ASSERT_EQ(runCli({"seal", "-in", in, "-key", keyB64}).status, 0);
  std::string text = dir.read("p.qorm2");
  const std::size_t last = text.rfind('"') - 10;
  text[last] = text[last] == 'A' ? 'B' : 'A';
  const std::string badData = sealFramed(R"({"meta":{},"data_b64":")" + std::string(8000, 'A') + "!\"}");
  const std::string goodData = sealFramed(R"({"meta":{},"data_b64":"aGVsbG8="})");
  struct Case {
    std::string name, text, out, err;
  };
  const std::vector<Case> cases = {
      {"tampered near the end", text, dir.path("o"),
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
      {"data that stops decoding", badData, dir.path("o"), "illegal base64 data at input byte 8000"},
      {"decoding comes before the output", badData, dir.path("none/o"),
       "illegal base64 data at input byte 8000"},
      {"then the output", goodData, dir.path("none/o"), "open " + dir.path("none/o") + ": "},
      {"a cut text", text.substr(0, text.size() / 2), dir.path("o"), "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("c", c.text);
    const auto before = namesIn(dir);
    auto r = runCli({"unseal", "-in", path, "-out", c.out, "-key", keyB64});
    EXPECT_EQ(r.status, 1) << c.name;
    // The system's wording of a missing directory is not checked.
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err + "\n") << c.name;
    }
    EXPECT_EQ(namesIn(dir), before) << c.name;
  }
}

}  // namespace
}  // namespace qorm2
