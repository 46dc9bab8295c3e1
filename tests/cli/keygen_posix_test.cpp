// keygen -out on POSIX: the key file's permission bits (Windows files have none).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli/master_key.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(KeygenTest, OutWritesAKeyFileThatReadsBackAsTheSameKey) {
  test::TempDir dir;
  std::string path = dir.path("master.key");
  test::CliResult result = runCli({"keygen", "-out", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Saved 256-bit key to: " + path + "\n");
  std::string content = dir.read("master.key");
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(modeOf(path), 0600u);

  Result<SecretBytes> resolved = resolveMasterKey("", path, false);
  ASSERT_TRUE(resolved) << resolved.error().message;
  Result<Bytes> written = base64Decode(std::string_view(content).substr(0, 44));
  ASSERT_TRUE(written);
  EXPECT_EQ(Bytes(resolved->begin(), resolved->end()), *written);
}

TEST(KeygenTest, OutReplacesAnExistingFileWithMode0600) {
  test::TempDir dir;
  std::string path = dir.write("existing.key", std::string(1000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  test::CliResult result = runCli({"keygen", "--out=" + path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(dir.read("existing.key").size(), 45u);
  EXPECT_EQ(modeOf(path), 0600u);
}

}  // namespace
}  // namespace qorm2
