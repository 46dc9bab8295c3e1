// Every kind of file this program writes, handed to every command that opens
// one, from a file and from standard input: the wrong kind is refused with one
// line that names it and the command that takes it, a damaged file of the right
// kind keeps its format's own message, and inspect describes each kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "support/processes_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

using test::TempDir;

// run runs the program with standard input from stdinPath.
test::ProcessResult run(const TempDir& dir, std::vector<std::string> args,
                        const std::string& stdinPath = "/dev/null") {
  // The program's path goes in front as the first argument, so callers list only the command and
  // its flags. Each run in one directory captures into the same "stdout" and "stderr" paths, so
  // such runs must follow one another.
  args.insert(args.begin(), QORM2_BINARY);
  test::RunOptions options;
  options.stdinPath = stdinPath;
  return test::waitForProcess(test::startProcess(args, options, dir.path("stdout"), dir.path("stderr")),
                              dir.path("stdout"), dir.path("stderr"));
}

// The files: one of each kind, sealed from the same small file, and some that are none.
class FileKinds : public ::testing::Test {
 protected:
  // gtest calls this once before the suite's first test, so the costly sealing is not repeated for
  // each test. The tests share the results and must leave these files as they are.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const TempDir& d = *dir_;
    const std::string plain = d.write("plain.txt", "kinds of file\n");
    d.write("master.key", test::keyText + "\n");
    ASSERT_EQ(run(d, {"seal", "-in", plain, "-out", d.path("c.qorm2"), "-key", test::keyText}).status(), 0);
    ASSERT_EQ(
        run(d, {"seal-stream", "-in", plain, "-out", d.path("s.qorm2s"), "-key", test::keyText}).status(), 0);
    // The prefix "k" gives k.pub.json and k.sec.json. This has to come before pq-seal, which reads
    // the public half, and runOn later hands the secret half to pq-unseal.
    ASSERT_EQ(run(d, {"pq-keygen", "-out", d.path("k")}).status(), 0);
    ASSERT_EQ(run(d, {"pq-seal", "-in", plain, "-pub", d.path("k.pub.json"), "-out", d.path("b.cnsa2.qorm2")})
                  .status(),
              0);
    // At 134 bytes this is longer than the 64-byte stream header, so open-stream gets past its
    // length check and refuses the magic instead.
    d.write("garbage", "hello, world: nothing sealed here\n" + std::string(100, '.'));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const TempDir& files() { return *dir_; }
  static std::string path(const std::string& name) { return dir_->path(name); }

  // runOn runs `command` on `in` ("-": standard input, from the file `stdinFile`).
  static test::ProcessResult runOn(const std::string& command, const std::string& in,
                                   const std::string& stdinFile = "") {
    const std::string stdinPath = stdinFile.empty() ? "/dev/null" : path(stdinFile);
    const std::string out = path("opened");
    // An output left by an earlier successful run would otherwise make the check that a refused
    // command wrote nothing fail.
    std::filesystem::remove(out);
    const TempDir& d = files();
    // Each opening command gets the key in the form it takes: the key text, or the secret key file
    // for pq-unseal. Any other command name falls through to inspect, which gets neither a key nor
    // an output path.
    if (command == "unseal")
      return run(d, {"unseal", "-in", in, "-out", out, "-key", test::keyText}, stdinPath);
    if (command == "pq-unseal")
      return run(d, {"pq-unseal", "-in", in, "-sec", path("k.sec.json"), "-out", out}, stdinPath);
    if (command == "open-stream")
      return run(d, {"open-stream", "-in", in, "-out", out, "-key", test::keyText}, stdinPath);
    return run(d, {"inspect", "-in", in}, stdinPath);
  }

 private:
  // Static because gtest builds a new fixture object for each test. It is valid only between
  // SetUpTestSuite and TearDownTestSuite.
  static TempDir* dir_;
};
TempDir* FileKinds::dir_ = nullptr;

TEST_F(FileKinds, TheWrongKindIsNamedWithTheCommandThatOpensIt) {
  // Maps a file to the end of its refusal; the start is the path, or "standard input". The text
  // depends on the file alone, so all commands that refuse it must print the same line.
  const std::map<std::string, std::string> refusal = {
      {"c.qorm2", "is a container: open it with unseal"},
      {"b.cnsa2.qorm2", "is a sealed bundle: open it with pq-unseal"},
      {"s.qorm2s", "is a stream file: open it with open-stream"},
      {"k.pub.json", "is a public key file: give it to pq-seal as -pub"},
      {"k.sec.json", "is a secret key file: give it to pq-unseal as -sec"},
      {"master.key", "is a master key file: give it as -keyfile"},
  };
  const std::map<std::string, std::string> opens = {
      {"unseal", "c.qorm2"}, {"pq-unseal", "b.cnsa2.qorm2"}, {"open-stream", "s.qorm2s"}};
  // Three commands, six files and two ways of input make 36 runs: the 6 with a command's own kind
  // succeed, the other 30 are refused.
  for (const auto& [command, own] : opens) {
    for (const auto& [name, line] : refusal) {
      SCOPED_TRACE(command + " " + name);
      for (const bool fromStdin : {false, true}) {
        SCOPED_TRACE(fromStdin ? "standard input" : "a file");
        // With "-" as the input the program sees no file name, so the kind has to be told from the
        // content alone.
        const auto r = fromStdin ? runOn(command, "-", name) : runOn(command, path(name));
        if (name == own) {
          EXPECT_EQ(r.status(), 0) << r.err;
          continue;
        }
        EXPECT_EQ(r.status(), 1);
        EXPECT_EQ(r.err, (fromStdin ? std::string("standard input") : path(name)) + " " + line + "\n");
        EXPECT_EQ(r.out, "");
        // The refusal has to come before the output is created, so not even an empty file may
        // remain.
        EXPECT_FALSE(std::filesystem::exists(path("opened")));
      }
    }
  }
}

// What is no kind of this program's, or a damaged file of the right kind (or one
// whose kind cannot be told), keeps the messages of the command's own format.
TEST_F(FileKinds, DamagedFilesAndOthersKeepTheirFormatsMessages) {
  const std::string container = files().read("c.qorm2");
  const std::string bundle = files().read("b.cnsa2.qorm2");
  // A directory of its own keeps the damaged copies away from the files the suite shares.
  const TempDir dir;
  struct Case {
    const char* command;
    std::string text;
    std::string error;  // empty: the JSON reader's message for the text
  };
  std::string badFormat = container;
  // The 7 counts the quotes around QORM2. The text stays valid JSON, so the refusal comes from the
  // container's format check and not from the JSON reader.
  badFormat.replace(badFormat.find("\"QORM2\""), 7, "\"QORM3\"");
  std::string semicolon = container;
  // The colon is at offset 10 of "salt_b64": (a quote, eight characters, a quote), so this breaks
  // the JSON syntax right after a key.
  semicolon[semicolon.find("\"salt_b64\":") + 10] = ';';
  // The stream rows show the order of its checks: "{}" is too short for a header and fails on that
  // before its magic is looked at, while 70 bytes hold the whole 64-byte header but end inside the
  // metadata.
  const Case cases[] = {
      {"unseal", files().read("garbage"), ""},
      {"unseal", "", ""},
      {"unseal", container.substr(0, container.size() / 2), ""},
      {"unseal", semicolon, ""},
      {"unseal", badFormat, "not a valid QORM2 v2 container"},
      {"unseal", R"({"format": "QORM2", "version": 2})", "invalid QORM2 salt length"},
      {"unseal", "AAAA\n", ""},
      {"pq-unseal", files().read("garbage"), ""},
      {"pq-unseal", bundle.substr(0, bundle.size() - 40), ""},
      {"pq-unseal", R"({"format": "QORM2"})", "invalid X25519 key length"},
      {"open-stream", files().read("garbage"), "bad QORM2-STREAM magic"},
      {"open-stream", "{}", "invalid QORM2-STREAM header"},
      {"open-stream", files().read("s.qorm2s").substr(0, 70), "truncated metadata"},
      {"open-stream", "QORM2S" + files().read("garbage"), "bad QORM2-STREAM magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.text.substr(0, 40));
    const std::string in = dir.write("in", c.text);
    // A row with an empty error must hold text that the JSON reader refuses, since the expected
    // message is taken from that refusal. This keeps the rows right if the reader's wording
    // changes.
    const std::string error = c.error.empty() ? json::check(c.text).error().message : c.error;
    const auto r = runOn(c.command, in);
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.err, error + "\n");
  }
}

TEST_F(FileKinds, InspectDescribesEachKind) {
  const std::string container = files().read("c.qorm2");
  // The expected AAD is cut from the file itself: 51 characters from the first "QORM2\|v2\|" on. A
  // change in the length of the AAD needs a change here and in the bundle's copy below.
  const std::string aad = container.substr(container.find("QORM2|v2|"), 27 + 24);
  const std::string containerLines =
      "Format: QORM2 v2\nCipher: XChaCha20-Poly1305-IETF\nKDF: HKDF-SHA256\nPadded Bucket Bytes: 4096\n";
  const std::string bundle = files().read("b.cnsa2.qorm2");
  const std::string bundleAad = bundle.substr(bundle.find("QORM2|v2|"), 27 + 24);
  const std::string stream = files().read("s.qorm2s");
  // The stream's metadata length is read from header bytes 62 and 63, high byte first: 0x01 0x2c
  // would give 256 + 44 = 300. The casts keep bytes from 0x80 up from turning negative. Two bytes
  // are enough only while the metadata stays below 65536 bytes.
  const std::map<std::string, std::string> described = {
      {"c.qorm2", containerLines + "AAD: " + aad + "\n"},
      {"b.cnsa2.qorm2",
       "Kind: sealed bundle (open it with pq-unseal)\nFormat: QORM2-CNSA2\nSuite: NSA-CNSA-2.0-HYBRID\n"
       "KEM: X25519+ML-KEM-1024\nKDF: HKDF-SHA384\nContainer Format: QORM2 v2\n"
       "Container Cipher: XChaCha20-Poly1305-IETF\nContainer KDF: HKDF-SHA256\nPadded Bucket Bytes: 4096\n"
       "AAD: " +
           bundleAad + "\n"},
      {"s.qorm2s",
       "Kind: stream file (open it with open-stream)\nFormat: QORM2-STREAM v2\nCipher: XChaCha20-Poly1305\n"
       "KDF: HKDF-SHA384\nChunk Bytes: 1048576\nMetadata Bytes: " +
           std::to_string(static_cast<unsigned char>(stream[63]) | static_cast<unsigned char>(stream[62])
                                                                       << 8) +
           "\n"},
      {"k.pub.json", "Kind: public key file (give it to pq-seal as -pub)\nSuite: NSA-CNSA-2.0-HYBRID\n"},
      {"k.sec.json", "Kind: secret key file (give it to pq-unseal as -sec)\nSuite: NSA-CNSA-2.0-HYBRID\n"},
      {"master.key", "Kind: master key file (give it as -keyfile)\n"},
      // A JSON object of no kind prints as a container would, with what it lacks empty.
      {"other.json", "Format: x v0\nCipher: \nKDF: \nPadded Bucket Bytes: 0\nAAD: \n"},
  };
  // Written to the suite's directory because runOn looks up standard input files there. The
  // upper-case key still fills Format, the absent version prints as v0, and a "container" nested
  // inside an array does not make the file a bundle.
  files().write("other.json", R"({"FORMAT": "x", "extra": [1, {"container": 2}]})");
  for (const auto& [name, lines] : described) {
    SCOPED_TRACE(name);
    for (const bool fromStdin : {false, true}) {
      SCOPED_TRACE(fromStdin ? "standard input" : "a file");
      const auto r = fromStdin ? runOn("inspect", "-", name) : runOn("inspect", path(name));
      EXPECT_EQ(r.status(), 0) << r.err;
      EXPECT_EQ(r.out, lines);
      EXPECT_EQ(r.err, "");
    }
  }
  // A damaged stream file is described by the stream's own messages.
  const TempDir dir;
  // The first text is one byte short of the 64-byte header. The second needs the explicit length
  // 8, as the literal would otherwise end at its NUL after six bytes. The third fills the length
  // field, bytes 60 to 63, with 0xff.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {stream.substr(0, 63), "invalid QORM2-STREAM header"},
           {std::string("QORM2S\x00\x03", 8) + stream.substr(8), "bad QORM2-STREAM magic"},
           {stream.substr(0, 60) + std::string(4, '\xff'), "invalid metadata length"}}) {
    const auto r = runOn("inspect", dir.write("s", text));
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.err, error + "\n");
    // The header has to be checked before the first line is printed, or part of a description
    // would show up here.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qorm2
