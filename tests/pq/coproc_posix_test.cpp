// pq-coproc as a real process: standard input from a file, its own output streams
// and exit status.
#include <gtest/gtest.h>

#include <string>

#include "support/processes_posix.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

// The real program: standard input, one line on standard output, nothing on standard error, exit status.
TEST(CoprocProcess, StandardStreamsAndExitStatus) {
  test::TempDir dir;
  struct Case {
    std::string request;
    int status;
    std::string prefix;
  };
  const Case cases[] = {
      {"{\"op\":\"keygen_kem\"}", 0, "{\"ok\":true,\"x25519_pub_b64\":\""},
      {"{\"op\":\"keygen_dsa\"}\n", 0, "{\"ok\":true,\"mldsa87_pub_b64\":\""},
      {"", 1, "{\"ok\":false,\"error\":\""},
      {"{\"op\":\"nope\"}", 1, "{\"ok\":false,\"error\":\"unknown coproc op: nope\"}\n"},
      {"{\"op\":\"sign_dsa\",\"mldsa87_sec_b64\":\"!\"}", 1,
       "{\"ok\":false,\"error\":\"invalid base64 sign input\"}\n"},
  };
  for (const Case& c : cases) {
    test::RunOptions options;
    options.stdinPath = dir.write("in", c.request);
    const test::ProcessResult r = test::runQorm2({"pq-coproc", "extra", "-x"}, options);
    ASSERT_EQ(r.signal, 0) << c.request;
    EXPECT_EQ(r.exitCode, c.status) << c.request;
    EXPECT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.err, "") << c.request;
  }
}

}  // namespace
}  // namespace qorm2
