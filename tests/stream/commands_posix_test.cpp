// Stream command errors on POSIX: a directory as the destination and the C
// library's text for a missing file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_fixture.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

// Seals one small file, then runs a table of failing commands through runCli. Each row pairs the
// arguments with the exit status and the whole error text: 2 for a missing option, 1 for an
// operation that fails. Standard output must stay empty in every row.
TEST(StreamCommands, UsageAndOperationErrors) {
  TempDir dir;
  const std::string in = dir.write("x", "hello");
  // With no -out the stream lands at the input path plus .qorm2s, which later rows read, so a
  // failed seal ends the test here.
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
      {{"open-stream", "-in", in + ".qorm2s", "-out", dir.path(), "-key", keyText},
       1,
       "refusing to write " + dir.path() + ": not a regular file\n"},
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
  // One check after the loop covers both rows that aim at dest: the wrong key and the unsealed
  // input.
  EXPECT_EQ(dir.read("dest"), "OLD");
}

}  // namespace
}  // namespace qorm2
