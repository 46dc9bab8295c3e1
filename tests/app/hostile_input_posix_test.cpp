// Hostile inputs through the real program: each row is one file or request of a
// few MB built to cost memory or time (padding nobody reads, deep nesting,
// escapes, a key repeated, Argon2id costs beyond the machine), with the exit
// status, the message, and the child's peak RSS held to 2 x input + 16 MiB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <string>
#include <vector>

#include "support/processes_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

using test::TempDir;

struct ChildRun {
  int status = -1;
  long peakKiB = 0;  // the child's own peak RSS
  std::string out, err;
};

// run starts the program with stdin from `in` (or /dev/null) and collects its
// output through files, and its peak RSS.
ChildRun run(const TempDir& dir, const std::vector<std::string>& args, const std::string& in = "/dev/null") {
  std::vector<std::string> command{QORM2_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  test::RunOptions options;
  options.stdinPath = in;
  const std::string outPath = dir.path("stdout"), errPath = dir.path("stderr");
  test::ProcessResult ended =
      test::waitForProcess(test::startProcess(command, options, outPath, errPath), outPath, errPath);
  return {ended.status(), ended.peakKiB, std::move(ended.out), std::move(ended.err)};
}

// An input is written piece by piece, each piece repeated, straight to its file:
// the test process stays small, so that the RSS a child inherits at fork (and
// that getrusage counts as its own) is a small part of the bound.
struct Piece {
  std::string text;
  std::size_t repeat = 1;
};
using Input = std::vector<Piece>;

std::size_t writeInput(const std::string& path, const Input& input) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::size_t size = 0;
  for (const Piece& p : input) {
    for (std::size_t i = 0; i < p.repeat; ++i) std::fwrite(p.text.data(), 1, p.text.size(), f);
    size += p.text.size() * p.repeat;
  }
  std::fclose(f);
  return size;
}

constexpr std::size_t padBytes = 4 << 20;
// ",0" repeated: the tail of an array of numbers.
const Piece zeros{",0", padBytes / 2};

// around splits text at the first `at`, keeping `at` with the head.
std::pair<std::string, std::string> around(const std::string& text, const std::string& at) {
  const std::size_t i = text.find(at);
  EXPECT_NE(i, std::string::npos) << at;
  if (i == std::string::npos) return {text, ""};
  return {text.substr(0, i + at.size()), text.substr(i + at.size())};
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(HostileInput, CostsStayInProportionToTheInput) {
  TempDir dir;
  const std::string plain = dir.write("plain.txt", "the sealed text\n");
  ASSERT_EQ(run(dir, {"pq-keygen", "-out", dir.path("k")}).status, 0);
  ASSERT_EQ(run(dir, {"pq-seal", "-in", plain, "-pub", dir.path("k.pub.json"), "-out", dir.path("b.cnsa2")}).status,
            0);
  const std::string& key = test::keyText;
  ASSERT_EQ(run(dir, {"seal", "-in", plain, "-out", dir.path("c.qorm2"), "-key", key}).status, 0);
  ASSERT_EQ(run(dir, {"seal", "-in", plain, "-out", dir.path("p.qorm2"), "-pass", "pw"}).status, 0);
  const std::string container = dir.read("c.qorm2"), passContainer = dir.read("p.qorm2");
  const auto [bundleHead, bundleTail] = around(dir.read("b.cnsa2"), "\"container\": {");
  const std::string request = R"({"op":"keygen_kem",)";
  const std::string outPath = dir.path("out.bin"), inPath = dir.path("input");

  struct Case {
    const char* name;
    Input input;
    std::vector<std::string> args;  // empty: pq-coproc with the input on stdin
    int status;
    std::string expected;  // the start of the coprocessor's answer, else a part of stdout or stderr
  };
  const std::vector<std::string> unseal = {"unseal", "-in", inPath, "-out", outPath, "-key", key};
  const std::vector<std::string> unsealPass = {"unseal", "-in", inPath, "-out", outPath, "-pass", "pw"};
  const std::vector<std::string> pqUnseal = {"pq-unseal", "-in", inPath, "-sec", dir.path("k.sec.json"),
                                             "-out", outPath};
  const std::vector<Case> cases = {
      {"request padded with numbers", {{request + R"("pad":[0)"}, zeros, {"]}"}}, {}, 0, R"({"ok":true)"},
      {"request padded with escapes", {{request + R"("pad":")"}, {"\\u0041\\n", padBytes / 8}, {"\"}"}}, {}, 0,
       R"({"ok":true)"},
      {"request padded with nested objects", {{request + R"("pad":[{})"}, {",{\"a\":[{}]}", padBytes / 11}, {"]}"}},
       {}, 0, R"({"ok":true)"},
      {"request with one key a hundred thousand times",
       {{"{"}, {R"("op":"keygen\u005fkem",)", padBytes / 23}, {R"("op":"keygen_kem"})"}}, {}, 0, R"({"ok":true)"},
      {"request cut short inside the padding", {{request + R"("pad":[0)"}, zeros}, {}, 1,
       R"({"ok":false,"error":"unexpected end of JSON input")"},
      {"request nested too deep", {{request + R"("pad":)"}, {"[", 10001}}, {}, 1,
       R"({"ok":false,"error":"invalid character '[' exceeded max depth")"},
      {"request with a bad number at the end of the padding", {{request + R"("pad":[0)"}, zeros, {",01]}"}}, {},
       1, R"({"ok":false,"error":"invalid character '1' after array element")"},
      {"container with a padded unknown member", {{"{\"unknown\":[0"}, zeros, {"]," + container.substr(1)}},
       unseal, 0, "Unsealed"},
      {"container inspected with a padded unknown member",
       {{"{\"unknown\":[0"}, zeros, {"]," + container.substr(1)}}, {"inspect", "-in", inPath}, 0,
       "Format: QORM2 v2"},
      {"bundle whose container is padded", {{bundleHead + "\"pad\":[0"}, zeros, {"]," + bundleTail}}, pqUnseal, 0,
       "PQ-Unsealed"},
      {"bundle with a bad number deep in its container's padding",
       {{bundleHead + "\"pad\":[0"}, zeros, {",-]," + bundleTail}}, pqUnseal, 1,
       "invalid character ']' in numeric literal"},
      {"passphrase container asking for 4 GiB x 2 passes",
       {{replaceOnce(passContainer, "\"kdf_memlimit\": 67108864", "\"kdf_memlimit\": 4294967296")}}, unsealPass, 1,
       "argon2id costs of 4194304 KiB x 2 passes would take too long (at most 4194304 KiB x passes)"},
      {"passphrase container asking for 1 GiB x 64 passes",
       {{replaceOnce(replaceOnce(passContainer, "\"kdf_memlimit\": 67108864", "\"kdf_memlimit\": 1073741824"),
                     "\"kdf_opslimit\": 2", "\"kdf_opslimit\": 64")}},
       unsealPass, 1,
       "argon2id costs of 1048576 KiB x 64 passes would take too long (at most 4194304 KiB x passes)"},
      {"passphrase container asking for 65 passes (out of range, as before)",
       {{replaceOnce(passContainer, "\"kdf_opslimit\": 2", "\"kdf_opslimit\": 65")}}, unsealPass, 1,
       "argon2id time cost out of range (1 to 64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [[maybe_unused]] const std::size_t size = writeInput(inPath, c.input);  // read only where the bound applies
    ::unlink(outPath.c_str());
    const bool coproc = c.args.empty();
    const ChildRun r = coproc ? run(dir, {"pq-coproc"}, inPath) : run(dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err << r.out.substr(0, 200);
    if (coproc) {
      EXPECT_TRUE(r.out.starts_with(c.expected)) << r.out.substr(0, 200);
    } else {
      EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << r.out << r.err;
    }
    if (c.expected.ends_with("nsealed")) {
      EXPECT_EQ(dir.read("out.bin"), "the sealed text\n");
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds keep shadow memory and quarantines; the bound is for the real program.
    const long boundKiB = static_cast<long>(2 * size / 1024) + 16 * 1024;
    EXPECT_LE(r.peakKiB, boundKiB) << "input " << size / 1024 << " KiB";
#endif
  }
}

}  // namespace
}  // namespace qorm2
