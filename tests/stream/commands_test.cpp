// seal-stream, open-stream and unseal-stream through the command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stream_fixture.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

// Seals files and opens them again, comparing the result lines in full and the bytes that come
// back. Each open reads the stream its test has just sealed. The last test compares the help text
// of the two open commands.
TEST(StreamCommands, SealAndOpenRoundTripWithResultLines) {
  TempDir dir;
  const std::string in = dir.write("data.bin", std::string(65537, 'q'));
  // A chunk size of one byte would give 65537 chunks; the expected 2 show that -chunk 1 is not
  // taken that way. Chunks of 65536 bytes leave one byte for the second.
  auto sealed = runCli({"seal-stream", "-in", in, "-key", keyText, "-chunk", "1"});
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(sealed.out, "Stream-sealed " + in + " -> " + in + ".qorm2s (2 chunks, 65537 bytes)\n");
  EXPECT_EQ(sealed.err, "");

  // Each name writes its own output file, so the second cannot pass on the first one's bytes.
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
  // Opening a stream of no bytes must still create the destination.
  EXPECT_TRUE(std::filesystem::exists(dir.path("e.out")));
  EXPECT_EQ(dir.read("e.out"), "");
}

TEST(StreamCommands, BothOpenNamesListTheOpenStreamOptions) {
  auto a = runCli({"open-stream", "-h"});
  auto b = runCli({"unseal-stream", "-h"});
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.err.starts_with("Usage of open-stream:\n")) << a.err;
  // Equal texts mean that unseal-stream -h also prints the open-stream heading.
  EXPECT_EQ(a.err, b.err);
}

}  // namespace
}  // namespace qorm2
