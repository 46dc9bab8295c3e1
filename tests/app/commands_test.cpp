// The command table, the banner, and exit statuses of the real program.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/expected_banner.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::banner;
using test::runCli;

// The last four checks measure the same text that was just compared with the shared banner
// constant, so changing the program and that constant together still fails here until the numbers
// are updated.
TEST(DispatchTest, BannerIsByteExact) {
  test::CliResult result = runCli({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner);
  // This counts bytes, not characters: the dash in the first line takes three in UTF-8.
  EXPECT_EQ(result.err.size(), 1311u);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 18);
  EXPECT_TRUE(result.err.starts_with("qorm2 \xE2\x80\x94 Kestovar"));
  EXPECT_TRUE(result.err.ends_with("  qorm2 selftest\n"));
}

// Lookup is exact: other case, a missing last letter, a leading space or an empty word all miss.
// The -h that follows must not turn a miss into a help request with status 0.
TEST(DispatchTest, WordsNotInTheTableGiveTheBanner) {
  for (const char* word : {"help", "-h", "--help", "SEAL", "Keygen", "seal-", "unseal-strea", "", " keygen",
                           "Version", "--Version", "---version", "-v", "-V", "versions"}) {
    SCOPED_TRACE(word);
    test::CliResult result = runCli({word, "-h"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, banner);
  }
}

// Packagers and package managers ask for the version: one line on standard
// output, the project's version, status 0, whatever follows the word.
TEST(DispatchTest, VersionAnswersWithTheProjectsVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"-version"}, {"--version", "-x", "extra"}}) {
    SCOPED_TRACE(args[0]);
    test::CliResult result = runCli(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Adjacent literals are joined at compile time, so QORM2_VERSION must be defined as a quoted
    // string.
    EXPECT_EQ(result.out, "qorm2 " QORM2_VERSION "\n");
  }
}

// The usage heading names open-stream even when the alias was typed.
TEST(DispatchTest, UnsealStreamUsesTheOpenStreamOptionSet) {
  test::CliResult viaAlias = runCli({"unseal-stream", "-h"});
  test::CliResult direct = runCli({"open-stream", "--help"});
  EXPECT_EQ(viaAlias.status, 0);
  EXPECT_EQ(viaAlias.out, "");
  EXPECT_TRUE(viaAlias.err.starts_with("Usage of open-stream:\n")) << viaAlias.err;
  EXPECT_EQ(viaAlias.err, direct.err);
}

}  // namespace
}  // namespace qorm2
