// The vectors of docs/FORMAT.md, both ways: the program opens every vector file to
// the expected plaintext or fails with the expected message, and the files the
// program writes are opened and re-laid byte for byte by the reference code that
// was written from the document alone.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "format/reference.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/x25519.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2::formatref {
namespace {

using test::runCli;
using test::TempDir;

// A vector file, parsed: each vector as a map of its members' values (text,
// numbers as their text, lists of text).
struct Vector {
  // A member lands in exactly one of the two maps, chosen by whether its value is an array.
  // Lookups go through at(), so a vector that lacks a member a test needs throws and fails that
  // test.
  std::map<std::string, std::string> text;
  std::map<std::string, std::vector<std::string>> lists;
  std::string name() const { return text.at("name"); }
  // Looks in the text map alone: a list member such as "shares" is reported as absent even when
  // the vector has it.
  bool has(const std::string& k) const { return text.count(k) != 0; }
  Bytes bytes(const std::string& k) const { return unb64(text.at(k)); }
};

// Reads one vector file from the directory named by QORM2_FORMAT_VECTORS. Keys and values are
// copied into std::string, so the result does not depend on source or doc, which end with this
// call.
std::vector<Vector> loadVectors(const std::string& file) {
  std::ifstream in(std::string(QORM2_FORMAT_VECTORS) + "/" + file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string source = buffer.str();
  auto doc = json::parse(source);
  if (!doc) throw std::runtime_error(file + ": " + doc.error().message);
  std::vector<Vector> out;
  for (const json::Member& top : doc->root().members()) {
    // Other top-level members of the file are passed over.
    if (top.key != "vectors") continue;
    for (const json::Value& item : top.value.items()) {
      Vector v;
      for (const json::Member& m : item.members()) {
        // An entry in lists is created by the first push_back, so an empty array leaves no entry
        // and a later lists.at() on it throws.
        if (m.value.kind == json::Kind::Array) {
          for (const json::Value& s : m.value.items())
            v.lists[std::string(m.key)].push_back(std::string(s.text()));
        } else {
          v.text[std::string(m.key)] = std::string(m.value.text());
        }
      }
      out.push_back(std::move(v));
    }
  }
  // Most tests loop over the result and would pass without checking anything if it were empty;
  // others call front(), which needs at least one element.
  if (out.empty()) throw std::runtime_error(file + " holds no vectors");
  return out;
}

// Binary mode keeps line ends as they were written, since callers compare byte for byte. A path
// that cannot be opened reads as an empty string, not as an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The plaintext a vector's file opens to: a valid vector's own input, or what a
// vector with a harmless change expects.
Bytes expectedPlaintext(const Vector& v) {
  // The expect_ member wins when both are present. A vector with neither throws here, so callers
  // ask only after ruling out expect_error.
  return v.has("expect_plaintext_b64") ? v.bytes("expect_plaintext_b64") : v.bytes("plaintext_b64");
}

// expectOutcome checks a program run against a vector's expect_plaintext_b64 /
// expect_error, with the output file it should (or should not) have written.
void expectOutcome(const Vector& v, const test::CliResult& r, const std::string& outPath) {
  // An expected failure means exit status 1 and the message plus one newline as the whole of
  // stderr; further diagnostics would fail the comparison.
  if (v.has("expect_error")) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, v.text.at("expect_error") + "\n");
    // Output paths are built from vector names, so names must be unique within a vector file: a
    // second vector of the same name would find the first one's output here.
    EXPECT_FALSE(std::ifstream(outPath).good()) << "an output was written";
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readAll(outPath), textOf(expectedPlaintext(v)));
  }
}

// The same check for the reference reader. T is Opened or StreamOpened, and the function pointer
// picks the plaintext out of either. A failed ASSERT returns from this helper only, so the calling
// test still goes on to run the program on the same vector.
template <class T>
void expectReference(const Vector& v, const Outcome<T>& opened, const Bytes& (*plaintext)(const T&)) {
  if (v.has("expect_error")) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), v.text.at("expect_error"));
  } else {
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(plaintext(*opened), expectedPlaintext(v));
  }
}
// Both accessors return a reference into their argument, so the result is good only as long as the
// opened value lives.
const Bytes& openedPlaintext(const Opened& o) { return o.plaintext; }
const Bytes& streamPlaintext(const StreamOpened& o) { return o.opened.plaintext; }

// A passphrase vector stores its Argon2id output, which takes the place of a stored master key.
Bytes masterKeyOf(const Vector& v) {
  return v.has("argon2id_key_b64") ? v.bytes("argon2id_key_b64") : v.bytes("master_key_b64");
}

// ---- the vectors, rebuilt from their inputs -------------------------------------------------

TEST(FormatVectors, ValidContainersAreRebuiltFromTheirInputs) {
  for (const Vector& v : loadVectors("container.json")) {
    // Vectors without plaintext_b64 carry no inputs to rebuild from; they are covered by the
    // opening test further down.
    if (!v.has("plaintext_b64")) continue;
    SCOPED_TRACE(v.name());
    ContainerInput in;
    in.plaintext = v.bytes("plaintext_b64");
    // The original size is taken from the decoded plaintext, not from a member of the vector.
    in.meta = {v.text.at("filename"), v.text.at("mime"), static_cast<std::int64_t>(in.plaintext.size()),
               std::stoll(v.text.at("ts"))};
    in.bucket = std::stoll(v.text.at("bucket"));
    in.salt = v.bytes("salt_b64");
    in.nonce = v.bytes("nonce_b64");
    // Must be exactly as long as the bucket calls for given the inner text, so changing a vector's
    // filename, plaintext or bucket may also call for new padding.
    in.padding = v.bytes("padding_b64");
    // Any other cipher name leaves fips false, and the vector is then built as XChaCha20 with its
    // 24-byte nonce.
    in.fips = v.text.at("cipher") == "AES-256-GCM-FIPS";
    if (v.has("passphrase")) {
      in.kdfSaltB64 = v.text.at("kdf_salt_b64");
      // The costs are fixed here, so a passphrase vector can only be rebuilt if it was made with 2
      // and 65536.
      auto derived = argon2id(asBytes(v.text.at("passphrase")), v.bytes("kdf_salt_b64"), 2, 65536);
      ASSERT_TRUE(derived.has_value());
      // An EXPECT, because the rebuild below uses the stored key: a wrong derivation is reported
      // here without also upsetting the subkey and file comparisons.
      EXPECT_EQ(Bytes(derived->view().begin(), derived->view().end()), v.bytes("argon2id_key_b64"));
    }
    in.masterKey = masterKeyOf(v);
    const ContainerParts p = makeContainer(in);
    // The comparisons follow the order of construction: inner text, subkey, associated data,
    // finished file. As none of them stops the test, the first one reported shows the stage where
    // the two sides part.
    EXPECT_EQ(p.innerJson, v.text.at("inner_json"));
    EXPECT_EQ(p.subkey, v.bytes("subkey_b64"));
    EXPECT_EQ(p.aad, v.text.at("aad"));
    EXPECT_EQ(p.text, v.text.at("file"));
  }
}

TEST(FormatVectors, ValidStreamsAreRebuiltFromTheirInputs) {
  for (const Vector& v : loadVectors("stream.json")) {
    if (!v.has("plaintext_b64")) continue;
    SCOPED_TRACE(v.name());
    StreamInput in;
    in.masterKey = v.bytes("master_key_b64");
    in.plaintext = v.bytes("plaintext_b64");
    // The mime type is a constant here and not read from the vector, unlike in the container test.
    in.meta = {v.text.at("filename"), "application/octet-stream",
               static_cast<std::int64_t>(in.plaintext.size()), std::stoll(v.text.at("ts"))};
    in.chunkSize = static_cast<std::uint32_t>(std::stoul(v.text.at("chunk_size")));
    // Kept apart from chunk_size: the header field can say 65536 while the frames hold only a few
    // bytes, which keeps the vector small.
    in.frameBytes = static_cast<std::uint32_t>(std::stoul(v.text.at("frame_bytes")));
    in.fileSalt = v.bytes("file_salt_b64");
    in.noncePrefix = v.bytes("nonce_prefix_b64");
    const StreamParts p = makeStream(in);
    EXPECT_EQ(p.streamKey, v.bytes("stream_key_b64"));
    EXPECT_EQ(p.metaJson, v.text.at("meta_json"));
    EXPECT_EQ(p.metaAad, v.text.at("meta_aad"));
    // One entry per frame, in frame order, so a missing, extra or swapped frame shows up here
    // before the file comparison.
    EXPECT_EQ(p.chunkAads, v.lists.at("chunk_aads"));
    EXPECT_EQ(p.file, v.bytes("file_b64"));
  }
}

TEST(FormatVectors, TheBundleIsRebuiltFromItsInputs) {
  for (const Vector& v : loadVectors("hybrid.json")) {
    if (v.name() != "bundle") continue;
    const Bytes ephPub = v.bytes("eph_x25519_pub_b64");
    auto xSecDoc = json::parse(v.text.at("secret_key_file"));
    ASSERT_TRUE(xSecDoc.has_value());
    std::string xSecB64;  // "x25519_sec_b64" sorts last
    // Each pass overwrites xSecB64, so what remains is the last member's value. A key file member
    // placed after x25519_sec_b64 would break this.
    for (const auto& m : xSecDoc->root().members()) xSecB64 = m.value.text();
    // The combiner takes the recipient's X25519 public key as an input, and it is computed here
    // from the secret key.
    auto xPub = x25519Base(unb64(xSecB64));
    ASSERT_TRUE(xPub.has_value());
    auto ephFromSecret = x25519Base(v.bytes("eph_x25519_sec_b64"));
    ASSERT_TRUE(ephFromSecret.has_value());
    // Shows that the vector's ephemeral secret and public key belong together before the public
    // key goes into the combiner.
    EXPECT_EQ(*ephFromSecret, ephPub);
    // First route to the key: the combiner fed with the shared secrets stored in the vector.
    const Bytes key = hybridKey(v.bytes("ss_mlkem_b64"), v.bytes("ss_x25519_b64"), ephPub, *xPub,
                                v.bytes("mlkem1024_ct_b64"));
    EXPECT_EQ(key, v.bytes("hybrid_key_b64"));
    // Second route: the shared secrets are recomputed from the secret key file and the bundle.
    // Agreement ties the stored intermediate values to the actual files.
    auto fromFiles = bundleKey(v.text.at("secret_key_file"), v.text.at("file"));
    ASSERT_TRUE(fromFiles.has_value()) << fromFiles.error();
    EXPECT_EQ(*fromFiles, key);

    // The bucket, fips and passphrase fields keep their defaults, so the bundle vector has to hold
    // an XChaCha20 container with a bucket of 4096.
    ContainerInput in;
    in.masterKey = key;
    in.plaintext = v.bytes("plaintext_b64");
    in.meta = {v.text.at("filename"), v.text.at("mime"), static_cast<std::int64_t>(in.plaintext.size()),
               std::stoll(v.text.at("ts"))};
    in.salt = v.bytes("salt_b64");
    in.nonce = v.bytes("nonce_b64");
    in.padding = v.bytes("padding_b64");
    // Takes the container's members and not its finished text, because the bundle lays them out
    // again at a deeper indentation.
    EXPECT_EQ(bundleText(ephPub, v.bytes("mlkem1024_ct_b64"), makeContainer(in).members), v.text.at("file"));
  }
}

TEST(FormatVectors, SharesAreRebuiltFromTheirCoefficients) {
  // The split vector must come first in shares.json. It is copied because the list returned by
  // loadVectors is gone at the end of this statement.
  const Vector v = loadVectors("shares.json").front();
  // The coefficients are grouped by payload byte, k - 1 for each: with k = 3, payload byte 5 uses
  // the entries at 10 and 11.
  EXPECT_EQ(splitWith(v.bytes("secret_b64"), std::stoi(v.text.at("n")), std::stoi(v.text.at("k")),
                      v.bytes("coefficients_b64")),
            v.lists.at("shares"));
}

// ---- the vectors, opened by the reference reader and by the program ---------------------------

TEST(FormatVectors, ContainersOpenAsExpected) {
  TempDir dir;
  for (const Vector& v : loadVectors("container.json")) {
    SCOPED_TRACE(v.name());
    // The reference reader gets the text directly, while the program reads the same text from a
    // file; both are held to the same expected result.
    const std::string in = dir.write(v.name() + ".qorm2", v.text.at("file"));
    const std::string out = dir.path(v.name() + ".out");
    std::vector<std::string> args{"unseal", "-in", in, "-out", out};
    if (v.has("passphrase")) {
      auto key = passphraseKey(v.text.at("file"), v.text.at("passphrase"));
      // Derivation has to succeed even for a vector with expect_error, whose failure must come
      // from openContainer. Being in the test body, this ASSERT ends the whole test and skips the
      // remaining vectors.
      ASSERT_TRUE(key.has_value()) << key.error();
      expectReference(v, openContainer(v.text.at("file"), *key), openedPlaintext);
      args.insert(args.end(), {"-pass", v.text.at("passphrase")});
    } else {
      expectReference(v, openContainer(v.text.at("file"), v.bytes("master_key_b64")), openedPlaintext);
      args.insert(args.end(), {"-key", v.text.at("master_key_b64")});
    }
    expectOutcome(v, runCli(args), out);
  }
}

TEST(FormatVectors, StreamsOpenAsExpected) {
  TempDir dir;
  for (const Vector& v : loadVectors("stream.json")) {
    SCOPED_TRACE(v.name());
    // A stream is binary, so the vector holds it as base64; it is decoded once for the reference
    // reader and written out raw for the program.
    const Bytes file = v.bytes("file_b64");
    expectReference(v, openStream(file, v.bytes("master_key_b64")), streamPlaintext);
    const std::string in = dir.write(v.name() + ".qorm2s", textOf(file));
    const std::string out = dir.path(v.name() + ".out");
    expectOutcome(v, runCli({"open-stream", "-in", in, "-out", out, "-key", v.text.at("master_key_b64")}),
                  out);
  }
}

TEST(FormatVectors, BundlesOpenAsExpected) {
  TempDir dir;
  for (const Vector& v : loadVectors("hybrid.json")) {
    // The key-pair vector has no bundle to open.
    if (!v.has("file")) continue;
    SCOPED_TRACE(v.name());
    auto key = bundleKey(v.text.at("secret_key_file"), v.text.at("file"));
    // Either step may be the one that fails. An error from bundleKey is passed on as the result of
    // opening, so expect_error can name a message from key recovery or from the container.
    Outcome<Opened> opened = key ? openContainer(*bundleContainer(v.text.at("file")), *key)
                                 : Outcome<Opened>(std::unexpected(key.error()));
    expectReference(v, opened, openedPlaintext);
    const std::string in = dir.write(v.name() + ".cnsa2.qorm2", v.text.at("file"));
    const std::string sec = dir.write(v.name() + ".sec.json", v.text.at("secret_key_file"));
    const std::string out = dir.path(v.name() + ".out");
    expectOutcome(v, runCli({"pq-unseal", "-in", in, "-sec", sec, "-out", out}), out);
  }
}

TEST(FormatVectors, KeyPairFilesMatchTheirSeeds) {
  const Vector v = loadVectors("hybrid.json").front();
  // The position is checked by name, so reordering hybrid.json fails here with a clear message and
  // not at a missing member below.
  ASSERT_EQ(v.name(), "key-pair");
  // The secret key file opens the bundle (above); here the public file must be the
  // same keys: the X25519 public key from the secret, the ML-KEM key embedded in dk.
  auto pub = json::parse(v.text.at("public_key_file"));
  auto sec = json::parse(v.text.at("secret_key_file"));
  ASSERT_TRUE(pub && sec);
  std::map<std::string, std::string> p, s;
  for (const auto& m : pub->root().members()) p[std::string(m.key)] = m.value.text();
  for (const auto& m : sec->root().members()) s[std::string(m.key)] = m.value.text();
  // The maps hand the members over sorted by key, whatever their order in the file, so equality
  // also requires the files to list them in sorted order.
  EXPECT_EQ(keyFileText(p), v.text.at("public_key_file"));
  EXPECT_EQ(keyFileText(s), v.text.at("secret_key_file"));
  EXPECT_EQ(unb64(s.at("x25519_sec_b64")), v.bytes("x25519_sec_b64"));
  EXPECT_EQ(x25519Base(unb64(s.at("x25519_sec_b64"))).value(), unb64(p.at("x25519_pub_b64")));
  const Bytes dk = unb64(s.at("mlkem1024_sec_b64"));
  // An ML-KEM-1024 decapsulation key is 1536 bytes of secret vector, the 1568-byte public key, a
  // 32-byte hash and a 32-byte seed: 3168 in total. The size is asserted first because the slice
  // below would otherwise run past the end.
  ASSERT_EQ(dk.size(), 3168u);
  // Bytes 1536 to 3103 are the embedded public key.
  EXPECT_EQ(Bytes(dk.begin() + 1536, dk.begin() + 1536 + 1568), unb64(p.at("mlkem1024_pub_b64")));
}

TEST(FormatVectors, SharesRecoverAsExpected) {
  for (const Vector& v : loadVectors("shares.json")) {
    if (v.has("secret_b64")) continue;  // the split itself
    SCOPED_TRACE(v.name());
    const auto& shares = v.lists.at("shares");
    const auto recovered = recover(shares);
    std::vector<std::string> args{"recover"};
    args.insert(args.end(), shares.begin(), shares.end());
    // The shares are passed as plain arguments and the secret comes back on stdout as base64, so
    // expectOutcome, which looks for an output file, does not fit here.
    const auto r = runCli(args);
    if (v.has("expect_error")) {
      ASSERT_FALSE(recovered.has_value());
      EXPECT_EQ(recovered.error(), v.text.at("expect_error"));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, v.text.at("expect_error") + "\n");
    } else {
      ASSERT_TRUE(recovered.has_value()) << recovered.error();
      EXPECT_EQ(*recovered, v.bytes("expect_secret_b64"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, v.text.at("expect_secret_b64") + "\n");
    }
  }
}

// ---- files the program writes, read with the document's rules ---------------------------------

TEST(ProgramOutput, ContainersFollowTheDocument) {
  TempDir dir;
  const Bytes key = Bytes(32, 0x42);
  const std::string keyB64 = b64(key);
  const std::string plaintext = "<html>quarterly & yearly</html>\n";
  const std::string in = dir.write("report & notes.html", plaintext);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string passphrase;
    std::vector<std::string> keys;
    // The bucket expected to take effect, which can differ from the option given: -bucket 100 is
    // expected to act as 256, 1000 is used as it is, and no option means 4096.
    std::int64_t bucket;
  };
  const std::vector<std::string> keyed{"format",    "version", "cipher",       "kdf",           "salt_b64",
                                       "nonce_b64", "aad",     "padded_bytes", "ciphertext_b64"};
  // The keyed list with four kdf_ members inserted after "kdf". The cipher choice does not change
  // the member names, so each FIPS case shares its list with the XChaCha20 one.
  const std::vector<std::string> passphrase{
      "format",       "version",  "cipher",    "kdf", "kdf_alg",      "kdf_salt_b64",  "kdf_opslimit",
      "kdf_memlimit", "salt_b64", "nonce_b64", "aad", "padded_bytes", "ciphertext_b64"};
  const std::vector<Case> cases{
      {"xchacha20", {"-key", keyB64}, "", keyed, 4096},
      {"fips", {"-key", keyB64, "-fips", "-bucket", "1000"}, "", keyed, 1000},
      {"passphrase", {"-pass", "pw", "-bucket", "100"}, "pw", passphrase, 256},
      {"fips-passphrase", {"-pass", "pw", "-fips"}, "pw", passphrase, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.path(c.name + ".qorm2");
    std::vector<std::string> args{"seal", "-in", in, "-out", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = runCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readAll(out);

    // Layout: the members in the document's order, re-laid byte for byte.
    const Members members = containerMembers(text);
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.first);
    EXPECT_EQ(keys, c.keys);
    // containerMembers keeps each value's raw text, so this compares spacing, indentation and line
    // breaks as well as values. The file must end at the closing brace, with no newline after it.
    EXPECT_EQ(objectText(members, "    ", ""), text);

    // For a passphrase case the key is derived from the kdf_ fields the program wrote, so wrong
    // salt or cost fields would make the opening below fail.
    Bytes masterKey = key;
    if (!c.passphrase.empty()) {
      auto derived = passphraseKey(text, c.passphrase);
      ASSERT_TRUE(derived.has_value()) << derived.error();
      masterKey = *derived;
    }
    auto opened = openContainer(text, masterKey);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(textOf(opened->plaintext), plaintext);
    EXPECT_EQ(opened->meta.filename, "report & notes.html");
    // No option names a mime type, so this value is the program's own choice for the input.
    EXPECT_EQ(opened->meta.mime, "text/html; charset=utf-8");
    EXPECT_EQ(opened->meta.origSize, static_cast<std::int64_t>(plaintext.size()));
    // The inner record is the compact form, framed and padded as the document says.
    EXPECT_EQ(opened->innerJson, innerJsonOf(opened->meta, opened->plaintext));
    // The padded size is the inner text, a 4-byte length prefix and the padding. An inner text of
    // 300 bytes padded to 4096 would need 4096 - 300 - 4 = 3792 bytes of padding.
    EXPECT_EQ(opened->paddedBytes,
              opened->innerJson.size() + 4 + paddingLength(opened->innerJson.size(), c.bucket));
  }
}

TEST(ProgramOutput, StreamsFollowTheDocument) {
  TempDir dir;
  const Bytes key(32, 0x17);
  std::string plaintext(70000, '\0');
  // The cast keeps the low byte, so the data runs through all 256 byte values, zero included, and
  // starts again every 256 bytes: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 7);
  const std::string in = dir.write("data.bin", plaintext);
  const std::string out = dir.path("data.qorm2s");
  const auto r = runCli({"seal-stream", "-in", in, "-out", out, "-key", b64(key), "-chunk", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto opened = openStream(bytesOf(readAll(out)), key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(textOf(opened->opened.plaintext), plaintext);
  EXPECT_EQ(opened->chunkSizeField, 65536u);  // 1000 is raised to the smallest chunk
  // 70000 bytes are one full frame of 65536 and a last one of 4464. The list also rules out an
  // empty frame at the end.
  EXPECT_EQ(opened->chunkLengths, (std::vector<std::size_t>{65536, 4464}));
  EXPECT_EQ(opened->opened.meta.filename, "data.bin");
  EXPECT_EQ(opened->opened.meta.mime, "application/octet-stream");
  EXPECT_EQ(opened->opened.meta.origSize, 70000);
}

TEST(ProgramOutput, KeyFilesAndBundlesFollowTheDocument) {
  TempDir dir;
  const std::string prefix = dir.path("alice");
  // The -out value is a prefix: the program adds .pub.json and .sec.json to it.
  ASSERT_EQ(runCli({"pq-keygen", "-out", prefix}).status, 0);
  const std::string pubText = readAll(prefix + ".pub.json");
  const std::string secText = readAll(prefix + ".sec.json");
  auto pub = json::parse(pubText);
  auto sec = json::parse(secText);
  ASSERT_TRUE(pub && sec);
  std::map<std::string, std::string> p, s;
  for (const auto& m : pub->root().members()) p[std::string(m.key)] = m.value.text();
  for (const auto& m : sec->root().members()) s[std::string(m.key)] = m.value.text();
  // Parsing and laying out again must give the same bytes, which pins member order and whitespace
  // of the program's key files.
  EXPECT_EQ(keyFileText(p), pubText);
  EXPECT_EQ(keyFileText(s), secText);
  EXPECT_EQ(p.at("suite"), "NSA-CNSA-2.0-HYBRID");
  EXPECT_EQ(x25519Base(unb64(s.at("x25519_sec_b64"))).value(), unb64(p.at("x25519_pub_b64")));
  const Bytes dk = unb64(s.at("mlkem1024_sec_b64"));
  ASSERT_EQ(dk.size(), 3168u);
  // The same slice as in the key-pair vector: the public key inside the decapsulation key must be
  // the one published.
  EXPECT_EQ(Bytes(dk.begin() + 1536, dk.begin() + 1536 + 1568), unb64(p.at("mlkem1024_pub_b64")));

  const std::string plaintext = "for Alice\n";
  const std::string in = dir.write("letter.txt", plaintext);
  // Without -out the bundle is written next to the input, under its name with .cnsa2.qorm2 added.
  ASSERT_EQ(runCli({"pq-seal", "-in", in, "-pub", prefix + ".pub.json"}).status, 0);
  const std::string bundle = readAll(in + ".cnsa2.qorm2");
  auto key = bundleKey(secText, bundle);
  ASSERT_TRUE(key.has_value()) << key.error();
  auto container = bundleContainer(bundle);
  ASSERT_TRUE(container.has_value());
  auto opened = openContainer(*container, *key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(textOf(opened->plaintext), plaintext);
  EXPECT_EQ(opened->meta.filename, "letter.txt");
  // No bucket was given and the letter is short, so the framed inner text fills exactly one
  // default bucket.
  EXPECT_EQ(opened->paddedBytes, 4096u);
  // The layout: the bundle's members in order, the container re-indented inside it.
  auto doc = json::parse(bundle);
  ASSERT_TRUE(doc.has_value());
  std::map<std::string, std::string> b;
  for (const auto& m : doc->root().members()) b[std::string(m.key)] = m.value.text();
  // The two binary fields are decoded and encoded again, and the container's members are moved
  // from their raw text to the bundle's indentation, so equality covers the whole file's layout.
  EXPECT_EQ(bundleText(unb64(b.at("eph_x25519_pub_b64")), unb64(b.at("mlkem1024_ct_b64")),
                       containerMembers(*container)),
            bundle);
}

TEST(ProgramOutput, SharesAndKeyFilesFollowTheDocument) {
  TempDir dir;
  const std::string keyFile = dir.path("master.key");
  ASSERT_EQ(runCli({"keygen", "-out", keyFile}).status, 0);
  const std::string keyText = readAll(keyFile);
  // 32 key bytes make 44 base64 characters, and the newline is the 45th.
  ASSERT_EQ(keyText.size(), 45u);
  EXPECT_EQ(keyText.back(), '\n');
  const Bytes key = unb64(keyText.substr(0, 44));
  EXPECT_EQ(key.size(), 32u);

  const auto r = runCli({"split", "-key", keyText.substr(0, 44), "-n", "4", "-k", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> shares;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) shares.push_back(line);
  // Asserted because shares[3] is read below.
  ASSERT_EQ(shares.size(), 4u);
  for (std::size_t i = 0; i < shares.size(); ++i) {
    // The fields are the share's number, counted from 1, then 3 as given for k, and 32, the key's
    // size in bytes.
    EXPECT_TRUE(shares[i].starts_with("QRMSH1:" + std::to_string(i + 1) + ":3:32:")) << shares[i];
    // The prefix is 14 characters for each of the four shares, as their numbers have one digit;
    // with 56 characters of data a share is 70 long.
    EXPECT_EQ(shares[i].size(), std::string("QRMSH1:1:3:32:").size() + 56);
  }
  // Exactly k = 3 of the 4 shares, with a gap and out of order (4, 1, 3), so recovery must go by
  // the number inside each share and not by its position.
  auto recovered = recover({shares[3], shares[0], shares[2]});
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(*recovered, key);
}

}  // namespace
}  // namespace qorm2::formatref
