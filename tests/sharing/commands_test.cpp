/*
 * Runs the split and recover commands as a user would, through runCli, and checks exit status,
 * standard output and standard error separately. Shares printed by one run become arguments or
 * standard input of the next, so a round trip covers both commands. Usage mistakes, including a
 * secret that does not decode, end with status 2, and failures in the work itself with status 1.
 * In the failure tables standard output must stay empty, so a script never takes an error for a
 * result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

using test::runCli;

const std::string& keyB64 = test::keyText;

// Splits at line feeds and drops them. Whatever follows the last one fails the check below: for
// "a\nb" start ends at 2 while the size is 3. Empty text passes and gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output must end with a line feed";
  return out;
}

// Gives only the key, so the tests that use it also rest on the defaults of five shares and a
// threshold of three.
std::vector<std::string> splitKey() {
  auto result = runCli({"split", "-key", keyB64});
  EXPECT_EQ(result.status, 0) << result.err;
  return lines(result.out);
}

TEST(SplitCommand, PrintsFiveSharesThatRecoverTheKey) {
  const auto shares = splitKey();
  ASSERT_EQ(shares.size(), 5u);
  for (int x = 1; x <= 5; ++x) {
    EXPECT_TRUE(shares[x - 1].starts_with("QRMSH1:" + std::to_string(x) + ":3:32:")) << shares[x - 1];
    // Each share carries the 32 secret bytes and 8 check bytes. These 40 bytes make 14 base64
    // groups, or 56 characters. The header length is the same for every x here because 1 to 5 have
    // one digit.
    EXPECT_EQ(shares[x - 1].size(), std::string("QRMSH1:1:3:32:").size() + 56);
  }
  // Two picks of three in mixed order and then all five, so neither the order nor surplus shares
  // may matter.
  for (const std::vector<std::string>& pick : std::vector<std::vector<std::string>>{
           {shares[4], shares[0], shares[2]}, {shares[1], shares[3], shares[0]}, shares}) {
    std::vector<std::string> args = {"recover"};
    args.insert(args.end(), pick.begin(), pick.end());
    auto result = runCli(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, keyB64 + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(SplitCommand, HonoursNAndKAndTrimsTheKey) {
  // Mixes the option spellings: one dash with an equals sign, two dashes with a separate value.
  // The blanks and the line break around the key must be trimmed before decoding.
  auto result = runCli({"split", "-n=2", "--k", "2", "-key", "  " + keyB64 + "\r\n"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto shares = lines(result.out);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_TRUE(shares[1].starts_with("QRMSH1:2:2:32:"));
}

TEST(SplitCommand, RejectsBadKeysAndParameters) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string badKey = "valid base64 -key is required\n";
  const std::string badParams = "invalid Shamir parameters (2 <= k <= n <= 255)\n";
  // A key that does not decode gives status 2, numbers out of range give 1. 4294967301 is 2^32 + 5
  // and -4294967294 is 2 - 2^32, so cut to 32 bits they would pass as 5 and 2. The rows demand
  // that the full values are checked.
  const Case cases[] = {
      {{"split"}, 2, badKey},
      {{"split", "-key", "   "}, 2, badKey},
      {{"split", "-key", "not base64!"}, 2, badKey},
      {{"split", "-key", "AAECAw"}, 2, badKey},  // padding missing
      {{"split", "-key", keyB64, "-k", "1"}, 1, badParams},
      {{"split", "-key", keyB64, "-k", "4", "-n", "3"}, 1, badParams},
      {{"split", "-key", keyB64, "-n", "256"}, 1, badParams},
      {{"split", "-key", keyB64, "-n", "4294967301"}, 1, badParams},
      {{"split", "-key", keyB64, "-k", "-4294967294"}, 1, badParams},
  };
  for (const Case& c : cases) {
    auto result = runCli(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
    EXPECT_EQ(result.out, "");
  }
}

TEST(SplitCommand, ReadsTheSecretFromAKeyFile) {
  test::TempDir dir;
  const std::string keyFile = dir.write("master.key", keyB64 + "\n");
  // The file wins over -key, as it does for every command that takes both.
  auto result = runCli({"split", "-key", "not base64!", "-keyfile", keyFile, "-n", "3", "-k", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto shares = lines(result.out);
  ASSERT_EQ(shares.size(), 3u);
  // Any two of the three shares suffice at threshold 2, here the third before the first.
  auto recovered = runCli({"recover", shares[2], shares[0]});
  EXPECT_EQ(recovered.out, keyB64 + "\n");

  struct Case {
    std::string file;
    int status;
    std::string err;
  };
  const std::string junk = dir.write("junk", "not base64!\n");
  const std::string empty = dir.write("empty", " \n");
  // Content that does not decode is a usage error with status 2, and white space alone counts as
  // such. A file that cannot be read is a failure of the work, status 1. The empty error text
  // marks that row for the branch below.
  const Case cases[] = {
      {junk, 2, "valid base64 in -keyfile is required\n"},
      {empty, 2, "valid base64 in -keyfile is required\n"},
      {dir.path("missing"), 1, ""},  // the reading error, whatever the system calls it
  };
  for (const Case& c : cases) {
    // The -key given here is valid, so these failures also show that a bad file does not fall back
    // to it.
    auto bad = runCli({"split", "-key", keyB64, "-keyfile", c.file});
    EXPECT_EQ(bad.status, c.status) << c.file;
    if (c.err.empty()) {
      // The system's wording varies, so the test only asks that the message names the file.
      EXPECT_NE(bad.err.find("missing"), std::string::npos) << bad.err;
    } else {
      EXPECT_EQ(bad.err, c.err) << c.file;
    }
    EXPECT_EQ(bad.out, "");
  }
}

TEST(SplitCommand, OptionErrorsAndHelpEndBeforeSplitting) {
  // A value that is not a number is caught while options are read, so the usage text appears
  // rather than the message about Shamir parameters.
  auto bad = runCli({"split", "-key", keyB64, "-n", "five"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Usage of split:"), std::string::npos) << bad.err;

  // Asking for help is no error, so the status is 0, but the text still goes to standard error and
  // standard output stays empty.
  auto help = runCli({"split", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("Threshold required to recover"), std::string::npos) << help.err;
}

TEST(RecoverCommand, ReportsUsageAndRecoveryErrors) {
  const auto shares = splitKey();
  ASSERT_EQ(shares.size(), 5u);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string tooFew = "provide at least 2 QRMSH1 share strings\n";
  // recover takes every argument as a share, so -h alone counts as one share and next to another
  // becomes a malformed one. The x added before the line feed survives trimming and spoils the
  // base64. In the last row a header in front of a whole share gives too many fields, and the
  // message repeats the argument untrimmed, tab included.
  const Case cases[] = {
      {{"recover"}, 2, tooFew},
      {{"recover", shares[0]}, 2, tooFew},
      {{"recover", "-h"}, 2, tooFew},  // never an option
      {{"recover", "-h", shares[0]}, 1, "invalid share format: -h\n"},
      {{"recover", shares[0], shares[1]}, 1, "insufficient unique shares: have 2, need 3\n"},
      {{"recover", shares[0], shares[0], shares[0]}, 1, "insufficient unique shares: have 1, need 3\n"},
      {{"recover", shares[0], " " + shares[1] + "x\n", shares[2]}, 1, "corrupt share header\n"},
      {{"recover", shares[0], "QRMSH1:1:3:32:" + shares[1] + "\t"},
       1,
       "invalid share format: QRMSH1:1:3:32:" + shares[1] + "\t\n"},
  };
  for (const Case& c : cases) {
    auto result = runCli(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.size();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

// With no share on the command line, where every local user can read them, the
// shares come one per line from standard input; fewer than two is the usage
// error it always was.
TEST(RecoverCommand, ReadsSharesFromStandardInput) {
  const auto shares = splitKey();
  ASSERT_EQ(shares.size(), 5u);
  const std::string tooFew = "provide at least 2 QRMSH1 share strings\n";
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  // Blank lines do not count as shares, and a CR before the line feed is trimmed. The last row
  // sends 2^20 letters and a line feed, 1048577 bytes, one more than the limit, so the size error
  // must come before any parsing.
  const Case cases[] = {
      {"three lines", shares[4] + "\n" + shares[0] + "\n" + shares[2] + "\n", 0, keyB64 + "\n", ""},
      {"no final line feed, CR LF, blank lines",
       "\n" + shares[1] + "\r\n\r\n  \n" + shares[3] + "\n" + shares[0], 0, keyB64 + "\n", ""},
      {"all five",
       shares[0] + "\n" + shares[1] + "\n" + shares[2] + "\n" + shares[3] + "\n" + shares[4] + "\n", 0,
       keyB64 + "\n", ""},
      {"nothing", "", 2, "", tooFew},
      {"one share", shares[0] + "\n", 2, "", tooFew},
      {"only blank lines", "\n \r\n\n", 2, "", tooFew},
      {"two of three", shares[0] + "\n" + shares[1] + "\n", 1, "",
       "insufficient unique shares: have 2, need 3\n"},
      {"a line that is no share", shares[0] + "\nnot a share\n" + shares[1] + "\n", 1, "",
       "invalid share format: not a share\n"},
      {"more than anyone splits", std::string(1 << 20, 'A') + "\n", 1, "",
       "read standard input: more than 1048576 bytes of shares\n"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure below, since the three checks do not print it
    // themselves.
    SCOPED_TRACE(c.name);
    auto result = runCli({"recover"}, c.input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // Shares given as arguments are the only ones: standard input is not read.
  auto given = runCli({"recover", shares[0], shares[1], shares[2]}, "not a share\n");
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.out, keyB64 + "\n");
  // Argument and input together would make three good shares. The usage error shows that one
  // argument is enough to leave standard input out.
  auto one = runCli({"recover", shares[0]}, shares[1] + "\n" + shares[2] + "\n");
  EXPECT_EQ(one.status, 2);
  EXPECT_EQ(one.err, tooFew);
}

}  // namespace
}  // namespace qorm2
