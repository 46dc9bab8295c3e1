// Option parsing as users see it: Go flag-package rules, messages and option lists.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_run.h"  // slurp

namespace qorm2 {
namespace {

// The options of `seal`: every kind, an int with a non-zero default.
struct SealOptions {
  // Must stay the first member: members are initialized in declaration order, and the references
  // below are bound by calls on set. parse writes the values they refer to, so they have to stay
  // valid while more options are added.
  OptionSet set{"seal"};
  std::string& in = set.addString("in", "Input file path");
  std::string& out = set.addString("out", "Output .qorm2 path (default: <in>.qorm2)");
  std::string& key = set.addString("key", "Base64 32-byte master key");
  std::string& keyfile = set.addString("keyfile", "Path to base64 key file");
  bool& keychain = set.addBool("keychain", "Load key from OS Keychain / DPAPI");
  std::string& pass = set.addString("pass", "Derive key via Argon2id13 passphrase");
  bool& passStdin = set.addBool("pass-stdin", "Read passphrase from stdin");
  std::int64_t& bucket = set.addInt("bucket", 4096, "Fixed metadata padding bucket bytes");
  bool& fips = set.addBool("fips", "Use AES-256-GCM-FIPS + HKDF-SHA384");

  // Covers six of the nine options; keyfile, pass and pass-stdin are left out, so a wrong value
  // there would not show. Booleans print as 0 or 1.
  std::string values() const {
    return "in=" + in + " out=" + out + " key=" + key + " keychain=" + std::to_string(keychain) +
           " bucket=" + std::to_string(bucket) + " fips=" + std::to_string(fips);
  }
};

// The list goes by option name, not by the order of the add calls: bucket is added eighth yet
// comes first. A boolean shows no type word, and bucket shows its default because it is not zero.
const std::string sealList =
    "Usage of seal:\n"
    "  -bucket int\n    \tFixed metadata padding bucket bytes (default 4096)\n"
    "  -fips\n    \tUse AES-256-GCM-FIPS + HKDF-SHA384\n"
    "  -in string\n    \tInput file path\n"
    "  -key string\n    \tBase64 32-byte master key\n"
    "  -keychain\n    \tLoad key from OS Keychain / DPAPI\n"
    "  -keyfile string\n    \tPath to base64 key file\n"
    "  -out string\n    \tOutput .qorm2 path (default: <in>.qorm2)\n"
    "  -pass string\n    \tDerive key via Argon2id13 passphrase\n"
    "  -pass-stdin\n    \tRead passphrase from stdin\n";

// Outcome of one parse. An empty status means the options were accepted; 0 follows a help request
// and 2 a usage error.
struct Parsed {
  std::optional<int> status;
  std::string err;
  std::string values;
};

// Each call builds a new SealOptions, so nothing set by one case carries over to the next. The
// values are collected even when parse fails.
Parsed parseSeal(const std::vector<std::string>& args) {
  SealOptions options;
  std::FILE* err = test::scratchFile();
  Io io{stdin, stdout, err};
  Parsed parsed;
  parsed.status = options.set.parse(args, io);
  std::fflush(err);
  parsed.err = test::slurp(err);
  std::fclose(err);
  parsed.values = options.values();
  return parsed;
}

// Has to match SealOptions::values() character for character; key stays empty because no case sets
// it. With "a.txt", "", false, 4096 and false it gives "in=a.txt out= key= keychain=0 bucket=4096
// fips=0".
std::string valuesWith(const std::string& in, const std::string& out, bool keychain, std::int64_t bucket,
                       bool fips) {
  return "in=" + in + " out=" + out + " key= keychain=" + std::to_string(keychain) +
         " bucket=" + std::to_string(bucket) + " fips=" + std::to_string(fips);
}
const std::string defaults = valuesWith("", "", false, 4096, false);

struct AcceptedCase {
  std::vector<std::string> args;
  std::string values;
};

TEST(OptionSetTest, AcceptsAndStopsLikeGoFlag) {
  // One dash and two mean the same, and the value is split off at the first "=", so "--in=a=b"
  // gives "a=b". An explicit empty value is accepted and looks the same as the default here.
  const std::vector<AcceptedCase> cases = {
      {{}, defaults},
      {{"-in", "a.txt"}, valuesWith("a.txt", "", false, 4096, false)},
      {{"--in", "a.txt"}, valuesWith("a.txt", "", false, 4096, false)},
      {{"-in=a.txt"}, valuesWith("a.txt", "", false, 4096, false)},
      {{"--in=a=b"}, valuesWith("a=b", "", false, 4096, false)},
      {{"-in="}, defaults},
      // A string option takes the next argument whatever it looks like.
      {{"-in", "-fips"}, valuesWith("-fips", "", false, 4096, false)},
      {{"-in", "--"}, valuesWith("--", "", false, 4096, false)},
      {{"-in", ""}, defaults},
      // "--" ends the options and is consumed.
      {{"-fips", "--"}, valuesWith("", "", false, 4096, true)},
      {{"--"}, defaults},
      // Last value wins.
      {{"--out", "a", "--out", "b"}, valuesWith("", "b", false, 4096, false)},
      {{"-fips", "-fips=false"}, valuesWith("", "", false, 4096, false)},
      {{"-bucket", "1", "-bucket=2"}, valuesWith("", "", false, 2, false)},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed parsed = parseSeal(c.args);
    EXPECT_EQ(parsed.status, std::nullopt);
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.values, c.values);
  }
}

TEST(OptionSetTest, BoolSpellings) {
  // Not every mix of case will do: "tRUE" is an error further down. The value has to be joined
  // with "=", because a boolean does not take the next argument: "-keychain false" leaves "false"
  // over.
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    Parsed parsed = parseSeal({"-fips=" + yes});
    EXPECT_EQ(parsed.status, std::nullopt) << yes;
    EXPECT_EQ(parsed.values, valuesWith("", "", false, 4096, true)) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The first -fips turns the option on, so the result matches the defaults only if the second
    // one really turned it off.
    Parsed parsed = parseSeal({"-fips", "--fips=" + no});
    EXPECT_EQ(parsed.status, std::nullopt) << no;
    EXPECT_EQ(parsed.values, defaults) << no;
  }
}

struct IntCase {
  std::string text;
  std::int64_t value;
};

TEST(OptionSetTest, IntegersReadLikeGoParseIntBaseZero) {
  // The prefix picks the base: 0x is 16, 0b is 2, 0o or a bare leading 0 is 8, so "010" is 8. A
  // single underscore may stand between digits or right after the prefix, as in "0x_1F", which is
  // 31. The negative side reaches one further than the positive: 9223372036854775808 is accepted
  // only with a minus.
  const std::vector<IntCase> cases = {
      {"0x1000", 4096},
      {"4_096", 4096},
      {"010", 8},
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-12", -12},
      {"0X1f", 31},
      {"0x_1F", 31},
      {"0o17", 15},
      {"0O1_7", 15},
      {"0b101", 5},
      {"-0x10", -16},
      {"0_7", 7},
      {"1_000_000", 1000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const IntCase& c : cases) {
    // Both forms are tried because the separate one must take "-12" as the value of -bucket and
    // not as another option.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-bucket", c.text}, std::vector<std::string>{"--bucket=" + c.text}}) {
      Parsed parsed = parseSeal(args);
      EXPECT_EQ(parsed.status, std::nullopt) << c.text;
      EXPECT_EQ(parsed.values, valuesWith("", "", false, c.value, false)) << c.text;
    }
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(OptionSetTest, ErrorsWriteMessageThenListAndGiveStatusTwo) {
  // Parsing stops at the first error, so "-x -h" reports -x and does not get to the help request.
  // Messages name an option with one dash even if two were typed ("--x=1" gives -x), but a syntax
  // error repeats the dashes as given. Boolean errors have their own wording. A badly formed int
  // is a parse error, while one that does not fit a signed 64-bit value is out of range:
  // 0x10000000000000000 is 2 to the power 64.
  const std::vector<ErrorCase> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-fips", "-undefined"}, "flag provided but not defined: -undefined"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-Fips"}, "flag provided but not defined: -Fips"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-in"}, "flag needs an argument: -in"},
      {{"-fips", "--bucket"}, "flag needs an argument: -bucket"},
      {{"--keychain=maybe"}, "invalid boolean value \"maybe\" for -keychain: parse error"},
      {{"-fips="}, "invalid boolean value \"\" for -fips: parse error"},
      {{"-fips=yes"}, "invalid boolean value \"yes\" for -fips: parse error"},
      {{"-fips=tRUE"}, "invalid boolean value \"tRUE\" for -fips: parse error"},
      {{"-bucket", "ten"}, "invalid value \"ten\" for flag -bucket: parse error"},
      {{"-bucket="}, "invalid value \"\" for flag -bucket: parse error"},
      {{"-bucket", "-"}, "invalid value \"-\" for flag -bucket: parse error"},
      {{"-bucket", "0x"}, "invalid value \"0x\" for flag -bucket: parse error"},
      {{"-bucket", "0b"}, "invalid value \"0b\" for flag -bucket: parse error"},
      {{"-bucket", "08"}, "invalid value \"08\" for flag -bucket: parse error"},
      {{"-bucket", "0b102"}, "invalid value \"0b102\" for flag -bucket: parse error"},
      {{"-bucket", "1e3"}, "invalid value \"1e3\" for flag -bucket: parse error"},
      {{"-bucket", " 1"}, "invalid value \" 1\" for flag -bucket: parse error"},
      {{"-bucket", "--1"}, "invalid value \"--1\" for flag -bucket: parse error"},
      {{"-bucket", "1__2"}, "invalid value \"1__2\" for flag -bucket: parse error"},
      {{"-bucket", "_12"}, "invalid value \"_12\" for flag -bucket: parse error"},
      {{"-bucket", "12_"}, "invalid value \"12_\" for flag -bucket: parse error"},
      {{"-bucket", "0x1_"}, "invalid value \"0x1_\" for flag -bucket: parse error"},
      {{"-bucket", "0b_"}, "invalid value \"0b_\" for flag -bucket: parse error"},
      {{"-bucket", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -bucket: value out of range"},
      {{"-bucket", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -bucket: value out of range"},
      {{"-bucket", "0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -bucket: value out of range"},
      // The overflow is found before the bad character that follows it.
      {{"-bucket", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -bucket: value out of range"},
      {{"-bucket", "1_2_"}, "invalid value \"1_2_\" for flag -bucket: parse error"},
      // The options end at the first non-option, "-" or "--"; an argument left
      // after them is an error, never dropped.
      {{"-in", "a.txt", "extra", "-fips"}, "unexpected argument \"extra\""},
      {{"-in", "a.txt", "b.txt", "-keyfile", "k.key"}, "unexpected argument \"b.txt\""},
      {{"-keychain", "false"}, "unexpected argument \"false\""},
      {{"-fips", "-", "-keychain"}, "unexpected argument \"-\""},
      {{"--", "-fips"}, "unexpected argument \"-fips\""},
      {{"-fips", "--", "--"}, "unexpected argument \"--\""},
      {{"", "-fips"}, "unexpected argument \"\""},
      {{"a\x1b[2Jb"}, "unexpected argument \"a\\x1b[2Jb\""},
      // Values are quoted with Go's escapes.
      {{"-fips=a\"b\\c"}, "invalid boolean value \"a\\\"b\\\\c\" for -fips: parse error"},
      {{"-bucket=\t\n\x01\x7f"}, "invalid value \"\\t\\n\\x01\\x7f\" for flag -bucket: parse error"},
      {{"-bucket=caf\xc3\xa9\xff"}, "invalid value \"caf\xc3\xa9\\xff\" for flag -bucket: parse error"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed parsed = parseSeal(c.args);
    EXPECT_EQ(parsed.status, 2);
    // The whole error output is compared, so an extra line before or after the list would fail
    // too.
    EXPECT_EQ(parsed.err, c.message + "\n" + sealList);
  }
}

TEST(OptionSetTest, HelpRequestWritesOnlyTheListWithStatusZero) {
  // A value on the request does not matter ("-h=1"), nor does an unknown option after it, since
  // "-x" is not reached. An option before it still takes its argument, so "a" is not a leftover.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-in", "a", "-help", "-x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed parsed = parseSeal(args);
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.err, sealList);
  }
}

TEST(OptionSetTest, UnexpectedArgumentNamesTheFirstWithTheSetsHint) {
  // The second constructor argument is a hint that the unexpected-argument message puts in
  // parentheses; a set built without it, such as the one in SealOptions, prints the message bare.
  OptionSet set("seal", "one -in per run; use watch for folders");
  std::string& in = set.addString("in", "Input file path");
  std::FILE* err = test::scratchFile();
  Io io{stdin, stdout, err};
  EXPECT_EQ(set.parse(std::vector<std::string>{"-in", "a.txt", "b.txt", "c.txt"}, io), 2);
  std::fflush(err);
  EXPECT_EQ(test::slurp(err),
            "unexpected argument \"b.txt\" (one -in per run; use watch for folders)\n"
            "Usage of seal:\n  -in string\n    \tInput file path\n");
  std::fclose(err);
  // What was parsed before the error is kept, so a caller must go by the status and not by the
  // values.
  EXPECT_EQ(in, "a.txt");
}

TEST(OptionSetTest, DefinedHIsAnOrdinaryOption) {
  OptionSet set("t");
  // Defining h takes the name away from the built-in help: the "-h" that lists the options of a
  // set without it now sets a boolean, and parse returns no status.
  bool& h = set.addBool("h", "an option named h");
  Io io{stdin, stdout, stderr};
  EXPECT_EQ(set.parse(std::vector<std::string>{"-h"}, io), std::nullopt);
  EXPECT_TRUE(h);
}

TEST(OptionListTest, IntDefaultsShownOnlyWhenNotZero) {
  OptionSet set("split");
  // The options are added as key, n, k, zero, negative, while the list is sorted by name. The rule
  // is non-zero, not positive, so -1 is shown as a default.
  set.addString("key", "Base64 secret to split");
  set.addInt("n", 5, "Total shares");
  set.addInt("k", 3, "Threshold required to recover");
  set.addInt("zero", 0, "Zero default");
  set.addInt("negative", -1, "Negative default");
  std::FILE* err = test::scratchFile();
  Io io{stdin, stdout, err};
  // Called directly, without parse; it writes the same heading and layout to the error stream that
  // a help request gives.
  set.writeOptionList(io);
  std::fflush(err);
  EXPECT_EQ(test::slurp(err),
            "Usage of split:\n"
            "  -k int\n    \tThreshold required to recover (default 3)\n"
            "  -key string\n    \tBase64 secret to split\n"
            "  -n int\n    \tTotal shares (default 5)\n"
            "  -negative int\n    \tNegative default (default -1)\n"
            "  -zero int\n    \tZero default\n");
  std::fclose(err);
}

}  // namespace
}  // namespace qorm2
