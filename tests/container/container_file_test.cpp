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

// Sealed is a framed payload (length prefix + inner text + fill) sealed as
// another writer could, in the parts of its container record.
struct Sealed {
  std::string head;              // format, version, cipher
  std::string salt, nonce, aad;  // their members, each with its trailing comma
  std::string ciphertext;        // the base64 text

  // text joins the record's members in the usual order, `before` and `after`
  // placed around "ciphertext_b64".
  std::string text(std::string_view before = "", std::string_view after = "") const {
    return "{" + head + salt + nonce + aad + std::string(before) + R"("ciphertext_b64":")" + ciphertext +
           "\"" + std::string(after) + "}";
  }
};

Sealed sealParts(std::string_view inner) {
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
  return {R"("format":"QORM2","version":2,"cipher":"XChaCha20-Poly1305-IETF",)",
          R"("salt_b64":")" + saltB64 + "\",", R"("nonce_b64":")" + base64Encode(nonce) + "\",",
          R"("aad":")" + aad + "\",", base64Encode(payload)};
}

// sealFramed is sealParts' record with `extra` members placed before "ciphertext_b64".
std::string sealFramed(std::string_view inner, std::string_view extra = "") {
  return sealParts(inner).text(extra);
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

// Texts another writer may produce, each opened as it opens whole: members in
// another order or repeated (the last one counts), escapes in the long strings,
// and inner records whose "data_b64" is repeated, nested, short, absent or bad.
// At two sizes: a piece, and pieces enough to run on two threads.
TEST(ContainerFiles, UnusualTextsOpenAsTheyDoWhole) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{30000}, std::size_t{3} << 20}) {
    const std::string data = base64Encode(asBytes(randomBytes(size, 4)));
    const std::string other = base64Encode(asBytes(randomBytes(size / 2, 5)));
    auto innerWith = [](const std::string& members) {
      return R"({"meta":{"filename":"u"},)" + members + "}";
    };
    const std::string inner = innerWith(R"("data_b64":")" + data + "\"");
    const Sealed sealed = sealParts(inner);
    const std::string longJunk(40000, 'x');
    // The ciphertext's text with an escape at its start, with escaped line
    // breaks every 76 characters, and with one escaped "/".
    Sealed escapedStart = sealed;
    escapedStart.ciphertext =
        fmt::format("\\u{:04x}", escapedStart.ciphertext[0]) + escapedStart.ciphertext.substr(1);
    Sealed wrapped = sealed;
    wrapped.ciphertext.clear();
    for (std::size_t i = 0; i < sealed.ciphertext.size(); i += 76)
      wrapped.ciphertext += sealed.ciphertext.substr(i, 76) + "\\r\\n";
    Sealed slash = sealed;
    slash.ciphertext.replace(slash.ciphertext.find('/'), 1, "\\/");
    // data_b64 with escaped line breaks, and with an escaped "/".
    std::string wrappedData;
    for (std::size_t i = 0; i < data.size(); i += 76) wrappedData += data.substr(i, 76) + "\\r\\n";
    std::string slashData = data;
    slashData.replace(slashData.find('/'), 1, "\\/");
    std::string badData = data;
    badData[badData.size() / 2] = '*';
    const std::string badAad = R"("aad":"QORM2|v2|xchacha20poly1305|AAAAAAAAAAAAAAAAAAAAAA==",)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", sealed.text()},
        {"junk member", sealed.text(R"("note":")" + longJunk + R"(",)")},
        {"repeated key before", sealed.text(R"("CipherText_B64":")" + longJunk + R"(",)")},
        {"null after", sealed.text("", R"(,"CIPHERTEXT_B64":null)")},
        {"junk ciphertext after", sealed.text("", R"(,"ciphertext_b64":")" + other + "\"")},
        {"short ciphertext after", sealed.text("", R"(,"ciphertext_b64":"QUJD")")},
        {"header after the ciphertext", "{" + sealed.head + R"("ciphertext_b64":")" + sealed.ciphertext +
                                            "\"," + sealed.salt + sealed.nonce +
                                            sealed.aad.substr(0, sealed.aad.size() - 1) + "}"},
        {"a wrong aad, then the right one", "{" + sealed.head + sealed.salt + sealed.nonce + badAad +
                                                sealed.aad + R"("ciphertext_b64":")" + sealed.ciphertext +
                                                "\"}"},
        {"the right aad, then a wrong one", sealed.text(badAad)},
        {"long aad", sealed.text().replace(sealed.text().find("\"aad\":\""), 7, "\"aad\":\"" + longJunk)},
        {"ciphertext starting with an escape", escapedStart.text()},
        {"ciphertext with escaped line breaks", wrapped.text()},
        {"ciphertext with an escaped slash", slash.text()},
        {"data with escaped line breaks", sealFramed(innerWith(R"("data_b64":")" + wrappedData + "\""))},
        {"data with an escaped slash", sealFramed(innerWith(R"("data_b64":")" + slashData + "\""))},
        {"data repeated, the last counts",
         sealFramed(innerWith(R"("data_b64":")" + other + R"(","Data_B64":")" + data + "\""))},
        {"data, then data nested in meta",
         sealFramed(R"({"data_b64":")" + data + R"(","meta":{"filename":"n","data_b64":")" + other + "\"}}")},
        {"long data, then short",
         sealFramed(innerWith(R"("data_b64":")" + data + R"(","data_b64":"aGVsbG8=")"))},
        {"long data, then null", sealFramed(innerWith(R"("data_b64":")" + data + R"(","data_b64":null)"))},
        {"no data", sealFramed(R"({"meta":{"filename":"u"}})")},
        {"data that stops decoding", sealFramed(innerWith(R"("data_b64":")" + badData + "\""))},
        {"data, then an inner record that ends badly",
         sealFramed(innerWith(R"("data_b64":")" + data + R"(","x":tru)"))},
        {"meta of the wrong type", sealFramed(R"({"meta":5,"data_b64":")" + data + "\"}")},
    };
    for (const auto& [name, text] : cases) {
      SCOPED_TRACE(name + " at " + std::to_string(size));
      const std::string path = dir.write("c", text);
      const auto before = namesIn(dir);
      auto whole = unsealQorm2(text, testKey);
      auto r = runCli({"unseal", "-in", path, "-out", dir.path("o"), "-key", keyB64});
      if (whole) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(dir.read("o") == asText(whole->plaintext.view()));
        std::filesystem::remove(dir.path("o"));
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, whole.error().message + "\n");
        EXPECT_EQ(namesIn(dir), before);
      }
    }
  }
}

// A large container's ciphertext is skimmed over on the first read and read
// through only as it is opened (readContainerText): texts whose skimmed part is
// not the plain string it looked like (a second member in it, an escape, a
// control character) are read again whole, and come out as they do whole, the
// JSON reader's error before a key's.
TEST(ContainerFiles, SkimmedTextsComeOutAsTheyDoWhole) {
  TempDir dir;
  const std::string data = base64Encode(asBytes(randomBytes(std::size_t{7} << 20, 6)));
  const std::string inner = R"({"meta":{"filename":"s"},"data_b64":")" + data + "\"}";
  const Sealed sealed = sealParts(inner);
  const std::string& ct = sealed.ciphertext;
  const std::size_t late = ct.size() - 1000;  // well past the first MiB
  Sealed twoMembers = sealed;
  twoMembers.ciphertext = std::string(3 << 20, 'Q') + R"(","ciphertext_b64":")" + ct;
  Sealed escaped = sealed;
  escaped.ciphertext = ct.substr(0, late) + "\\u00" + fmt::format("{:02x}", ct[late]) + ct.substr(late + 1);
  Sealed control = sealed;
  control.ciphertext[late] = '\x01';
  Sealed badBase64 = sealed;
  badBase64.ciphertext[late] = '!';
  const std::string missingKey = dir.path("none.key");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"genuine", sealed.text(), keyB64},
      {"a second member inside", twoMembers.text(), keyB64},
      {"an escape inside", escaped.text(), keyB64},
      {"a control character inside", control.text(), keyB64},
      {"a control character inside, and no key", control.text(), ""},
      {"a character outside base64 inside", badBase64.text(), keyB64},
      {"genuine, and no key", sealed.text(), ""},
  };
  for (const auto& [name, text, key] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.write("c", text);
    const auto before = namesIn(dir);
    auto whole = unsealQorm2(text, testKey);
    auto r = key.empty() ? runCli({"unseal", "-in", path, "-out", dir.path("o"), "-keyfile", missingKey})
                         : runCli({"unseal", "-in", path, "-out", dir.path("o"), "-key", key});
    const bool jsonFault = !json::check(text);
    if (whole && !key.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(dir.read("o") == asText(whole->plaintext.view()));
      std::filesystem::remove(dir.path("o"));
    } else {
      EXPECT_EQ(r.status, 1);
      if (key.empty() && !jsonFault) {
        EXPECT_TRUE(r.err.starts_with("open " + missingKey)) << r.err;
      } else {
        EXPECT_EQ(r.err, whole.error().message + "\n");
      }
      EXPECT_EQ(namesIn(dir), before);
    }
  }
}

// Failures after the output was begun leave neither it nor its temporary, and
// the errors come in the order that opening in memory gives them, after the
// output's folder, which is judged before anything is read. The large file's
// plaintext reaches the temporary, on two threads, before its tag fails.
TEST(ContainerFiles, FailuresLeaveNothingAndKeepTheirOrder) {
  TempDir dir;
  auto tamperedSeal = [&](std::size_t size) {
    const std::string in = dir.write("p", randomBytes(size, 1));
    EXPECT_EQ(runCli({"seal", "-in", in, "-key", keyB64}).status, 0);
    std::string text = dir.read("p.qorm2");
    std::filesystem::remove(in);
    std::filesystem::remove(in + ".qorm2");
    const std::size_t last = text.rfind('"') - 10;
    text[last] = text[last] == 'A' ? 'B' : 'A';
    return text;
  };
  const std::string text = tamperedSeal(100000);
  const std::string large = tamperedSeal(std::size_t{6} << 20);
  const std::string badData = sealFramed(R"({"meta":{},"data_b64":")" + std::string(8000, 'A') + "!\"}");
  const std::string goodData = sealFramed(R"({"meta":{},"data_b64":"aGVsbG8="})");
  struct Case {
    std::string name, text, out, err;
  };
  const std::vector<Case> cases = {
      {"tampered near the end", text, dir.path("o"),
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
      {"large, tampered near the end", large, dir.path("o"),
       "authentication failed: invalid key, passphrase, or tampered ciphertext"},
      // A missing folder needs no input to be refused: it comes before everything read.
      {"large, tampered, into a missing directory", large, dir.path("none/o"),
       "open " + dir.path("none/o") + ": "},
      {"data that stops decoding", badData, dir.path("o"), "illegal base64 data at input byte 8000"},
      {"the output comes before decoding", badData, dir.path("none/o"), "open " + dir.path("none/o") + ": "},
      {"and before opening", goodData, dir.path("none/o"), "open " + dir.path("none/o") + ": "},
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
