// seal-stream, open-stream and unseal-stream through the command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

// Base64 of the bytes 0..31.
const std::string keyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string otherKeyText = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(StreamCommands, SealAndOpenRoundTripWithResultLines) {
  TempDir dir;
  const std::string in = dir.write("data.bin", std::string(65537, 'q'));
  auto sealed = runCli({"seal-stream", "-in", in, "-key", keyText, "-chunk", "1"});
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(sealed.out, "Stream-sealed " + in + " -> " + in + ".qorm2s (2 chunks, 65537 bytes)\n");
  EXPECT_EQ(sealed.err, "");

  for (const char* word : {"open-stream", "unseal-stream"}) {
    SCOPED_TRACE(word);
    const std::string out = dir.path(std::string(word) + ".out");
    auto opened = runCli({word, "-in", in + ".qorm2s", "-out", out, "-key", keyText});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "Unsealed stream " + in + ".qorm2s -> " + out +
                              " (orig_filename=data.bin, 2 chunks, 65537 bytes)\n");
    EXPECT_EQ(dir.read(std::string(word) + ".out"), std::string(65537, 'q'));
  }
}

TEST(StreamCommands, EmptyInputReportsOneChunk) {
  TempDir dir;
  const std::string in = dir.write("empty", "");
  const std::string out = dir.path("e.s");
  auto sealed = runCli({"seal-stream", "-in", in, "-out", out, "-key", keyText});
  EXPECT_EQ(sealed.out, "Stream-sealed " + in + " -> " + out + " (1 chunks, 0 bytes)\n");
  auto opened = runCli({"open-stream", "-in", out, "-out", dir.path("e.out"), "-key", keyText});
  EXPECT_EQ(opened.out, "Unsealed stream " + out + " -> " + dir.path("e.out") +
                            " (orig_filename=empty, 1 chunks, 0 bytes)\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path("e.out")));
  EXPECT_EQ(dir.read("e.out"), "");
}

TEST(StreamCommands, UsageAndOperationErrors) {
  TempDir dir;
  const std::string in = dir.write("x", "hello");
  ASSERT_EQ(runCli({"seal-stream", "-in", in, "-key", keyText}).status, 0);
  dir.write("dest", "OLD");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"seal-stream", "-key", keyText}, 2, "-in is required\n"},
      {{"open-stream", "-in", in + ".qorm2s", "-key", keyText}, 2, "-in and -out are required\n"},
      {{"unseal-stream", "-out", dir.path("o"), "-key", keyText}, 2, "-in and -out are required\n"},
      {{"open-stream", "-in", in + ".qorm2s", "-out", dir.path("dest"), "-key", otherKeyText},
       1,
       "metadata authentication failed\n"},
      {{"open-stream", "-in", in, "-out", dir.path("dest"), "-key", keyText},
       1,
       "invalid QORM2-STREAM header\n"},
      {{"open-stream", "-in", in + ".qorm2s", "-out", "/dev/null", "-key", keyText},
       1,
       "refusing to write /dev/null: not a regular file\n"},
      {{"seal-stream", "-in", dir.path("missing"), "-key", keyText},
       1,
       "open " + dir.path("missing") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err);
    auto r = runCli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dir.read("dest"), "OLD");
}

TEST(StreamCommands, BothOpenNamesListTheOpenStreamOptions) {
  auto a = runCli({"open-stream", "-h"});
  auto b = runCli({"unseal-stream", "-h"});
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.err.starts_with("Usage of open-stream:\n")) << a.err;
  EXPECT_EQ(a.err, b.err);
}

}  // namespace
}  // namespace qorm2
