// inspect on POSIX: the C library's text for a missing file.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;
using test::TempDir;

TEST(InspectCommand, PrintsAnyObjectWithoutAKey) {
  TempDir dir;
  auto r = runCli({"inspect", "-in", dir.write("x.json", R"({"hello": "world"})")});
  EXPECT_EQ(r.status, 0);
  // An object with none of the expected fields is still printed: the empty format name leaves two
  // spaces before v0, and absent numbers show as 0. The array below is refused, so the top level
  // has to be an object.
  EXPECT_EQ(r.out, "Format:  v0\nCipher: \nKDF: \nPadded Bucket Bytes: 0\nAAD: \n");
  auto bad = runCli({"inspect", "-in", dir.write("y.json", "[1]")});
  EXPECT_EQ(bad.status, 1);
  auto missing = runCli({"inspect", "-in", dir.path("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open " + dir.path("none") + ": no such file or directory\n");
}

}  // namespace
}  // namespace qorm2
