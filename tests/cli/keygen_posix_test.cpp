// keygen -out on POSIX: the key file's permission bits (Windows files have none), and
// several keygens at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/master_key.h"
#include "platform/text/base64.h"
#include "support/cli_run.h"
#include "support/processes_posix.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::runCli;

// Gives the permission bits together with set-user-ID, set-group-ID and sticky. A failed stat
// yields 0, so a missing file fails the comparisons with 0600 and 0644 below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type: a regular file's 0100600 becomes 0600.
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
  // 32 key bytes make 11 base64 groups of 4 characters, 44 in all, and the line feed is the 45th.
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(modeOf(path), 0600u);

  Result<SecretBytes> resolved = resolveMasterKey("", path, false);
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Decoded here separately, without the line feed, to check the bytes that resolveMasterKey took
  // from the file.
  Result<Bytes> written = base64Decode(std::string_view(content).substr(0, 44));
  ASSERT_TRUE(written);
  EXPECT_EQ(Bytes(resolved->begin(), resolved->end()), *written);
}

TEST(KeygenTest, AnExistingKeyFileKeepsItsContentAndMode) {
  test::TempDir dir;
  // Far longer than the 45 bytes of a key file, so truncation or a partial overwrite would show.
  std::string path = dir.write("existing.key", std::string(1000, 'x'));
  // Set explicitly because the umask affects a new file's mode; 0644 differs from keygen's 0600,
  // so a changed mode would show.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  test::CliResult result = runCli({"keygen", "--out=" + path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(dir.read("existing.key"), std::string(1000, 'x'));
  EXPECT_EQ(modeOf(path), 0644u);
}

// Several keygens racing for one name: one key file results, one run says so, and
// every other run is refused; none replaces the key another one reported saved.
TEST(KeygenTest, RacingKeygensSaveOneKey) {
  test::TempDir dir;
  const std::string path = dir.path("master.key");
  constexpr int racers = 8;
  std::vector<pid_t> pids;
  std::vector<std::pair<std::string, std::string>> captures;
  // Every process is started before the first wait; waiting inside this loop would run them one
  // after another, with no race.
  for (int i = 0; i < racers; ++i) {
    // These captures share the directory counted at the end, so they must be gone by then.
    captures.emplace_back(dir.path("out" + std::to_string(i)), dir.path("err" + std::to_string(i)));
    pids.push_back(test::startProcess({QORM2_BINARY, "keygen", "-out", path}, {}, captures.back().first,
                                      captures.back().second));
  }
  int saved = 0;
  for (int i = 0; i < racers; ++i) {
    test::ProcessResult r = test::waitForProcess(pids[i], captures[i].first, captures[i].second);
    if (r.exitCode == 0) {
      ++saved;
      EXPECT_EQ(r.out, "Saved 256-bit key to: " + path + "\n");
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "refusing to replace the existing key " + path + ": move it away first\n");
    }
  }
  EXPECT_EQ(saved, 1);
  // A full-length file: the losers neither truncated it nor appended to it.
  EXPECT_EQ(dir.read("master.key").size(), 45u);
  EXPECT_EQ(modeOf(path), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace qorm2
