/*
 * Exercises the file layer against real files, FIFOs, pipes and symlinks in a temporary directory,
 * and the lexical path rules against tables, Windows style included. Tests that redirect standard
 * output or limit file size do so in a forked child, whose exit code carries the verdict back, so
 * the test runner itself is unaffected. Where a FIFO is used, a thread holds the other end,
 * because opening one end normally blocks until the other is opened. Error texts are mostly
 * compared whole: the operation, the path as the caller gave it, then the reason.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/path_rules.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sorted because directory_iterator promises no order. Dotfiles are included, so a leftover
// temporary shows up whatever its name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows symlinks, as stat does. The mask 07777 drops the file type but keeps the set-id and
// sticky bits, so an unexpected one fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it must be put back even when an ASSERT returns from
// the test early; the destructor does that.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// runInChild runs body in a forked process and returns its exit status (or -1).
template <class Body>
int runInChild(Body body) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, so the child neither repeats output the parent
  // had buffered nor goes on to run the remaining tests.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A child killed by a signal also yields -1, which keeps it apart from the codes the bodies
  // return themselves.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(WriteFileAtomic, CreatesAndReplacesWithExactModeAndNoLeftovers) {
  TempDir dir;
  const std::string path = dir.path("out.bin");
  UmaskScope mask(077);  // a narrow umask must not narrow the requested mode either
  ASSERT_TRUE(writeFileAtomic(path, asBytes("first"), 0644).has_value());
  EXPECT_EQ(dir.read("out.bin"), "first");
  // Under umask 077 a plain open with 0644 would give 0600, so 0644 here shows the mode is applied
  // regardless of the mask.
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_TRUE(writeFileAtomic(path, asBytes("second, longer"), 0600).has_value());
  EXPECT_EQ(dir.read("out.bin"), "second, longer");
  // The requested mode wins over the 0644 of the file being replaced.
  EXPECT_EQ(modeOf(path), 0600u);
  // Empty input is a real write: it must leave an empty file, not the previous content.
  ASSERT_TRUE(writeFileAtomic(path, {}, 0600).has_value());
  EXPECT_EQ(dir.read("out.bin"), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(WriteFileAtomic, SymlinkDestinationReplacesTargetAndKeepsLink) {
  TempDir dir;
  fs::create_directories(dir.path("real"));
  fs::create_directories(dir.path("links"));
  dir.write("real/target.txt", "old");
  fs::create_symlink("../real/target.txt", dir.path("links/link.txt"));   // relative, in another directory
  fs::create_symlink(dir.path("links/link.txt"), dir.path("chain.txt"));  // a link to the link
  // chain.txt leads to links/link.txt, whose "../real/target.txt" counts from links/, not from the
  // working directory or the folder of chain.txt. Resolving it from the wrong place would miss
  // real/target.txt.
  ASSERT_TRUE(writeFileAtomic(dir.path("chain.txt"), asBytes("new"), 0600).has_value());
  EXPECT_EQ(dir.read("real/target.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(dir.path("links/link.txt")));
  EXPECT_TRUE(fs::is_symlink(dir.path("chain.txt")));
  EXPECT_EQ(entries(dir.path("real")), std::vector<std::string>{"target.txt"});

  // A dangling link is written through: its target comes into being, the link stays.
  fs::create_symlink("missing.txt", dir.path("dangling.txt"));
  ASSERT_TRUE(writeFileAtomic(dir.path("dangling.txt"), asBytes("born"), 0600).has_value());
  EXPECT_TRUE(fs::is_symlink(dir.path("dangling.txt")));
  EXPECT_EQ(dir.read("missing.txt"), "born");
}

TEST(WriteFileAtomic, DevNullIsWrittenInPlace) {
  ASSERT_TRUE(writeFileAtomic("/dev/null", asBytes("discard me"), 0600).has_value());
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  // Renaming a temporary over the device would leave a regular file here, which root would be
  // permitted to do.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(WriteFileAtomic, FifoIsWrittenInPlace) {
  TempDir dir;
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The write cannot finish without this thread: it opens the reading end and drains the pipe
  // until the writer closes.
  std::thread reader([&] {
    std::FILE* f = std::fopen(fifo.c_str(), "rb");
    if (f == nullptr) return;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) received.append(buf, n);
    std::fclose(f);
  });
  const std::string payload(300000, 'q');  // more than a pipe buffer
  auto status = writeFileAtomic(fifo, asBytes(payload), 0600);
  // Joined before the first ASSERT, since destroying a joinable thread ends the program, and
  // before received is read, since the thread appends to it.
  reader.join();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(received, payload);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(WriteFileAtomic, DevStdoutOnAPipeIsWrittenThrough) {
  // /dev/stdout leads to "pipe:[n]", which is no path: it must be opened as it is.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int code = runInChild([&] {
    ::close(fds[0]);
    if (::dup2(fds[1], 1) < 0) return 10;
    return writeFileAtomic("/dev/stdout", asBytes("through the pipe"), 0600).has_value() ? 0 : 11;
  });
  ::close(fds[1]);
  char buf[64] = {};
  // The child has exited and both write ends are closed, so this returns the waiting 16 bytes, or
  // 0 if nothing was written, and does not hang.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
}

TEST(WriteFileAtomic, FailureMidWriteLeavesOriginalIntact) {
  // A file-size limit makes write(2) fail part-way even for root, which ignores permission bits.
  TempDir dir;
  const std::string path = dir.write("keep.txt", "original content");
  const int code = runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The payload is 1 MiB, so writing runs into the limit at 4096 bytes. With SIGXFSZ ignored the
    // write fails with an error; by default the signal would kill the child.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto status = writeFileAtomic(path, Bytes(1 << 20, 0xab), 0600);
    if (status.has_value()) return 11;
    // The text names the destination, not any temporary. Exit code 10 means the setup failed, 11
    // an unexpected success, 12 a different message.
    return status.error().message == "write " + path + ": file too large" ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dir.read("keep.txt"), "original content");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.txt"});
}

TEST(WriteFileAtomic, OwnStandardStreamFileKeepsItsIdentity) {
  // "-out log.txt > log.txt": replacing the file would detach our stdout from it.
  // It is written through standard output, where the shell's ">" left it.
  TempDir dir;
  const std::string path = dir.write("log.txt", "before");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int code = runInChild([&] {
    // Does what the shell does for ">": truncates the file, then makes it descriptor 1.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 10;
    return writeFileAtomic(path, asBytes("after"), 0600).has_value() ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode means the file was written in place; a rename over it would have brought a new
  // one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(dir.read("log.txt"), "after");
}

TEST(WriteFileAtomic, ReadOnlyDirectoryFallsBackToWritableFile) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root ignores directory permission bits, so the directory stays writable";
  TempDir dir;
  fs::create_directories(dir.path("ro"));
  const std::string path = dir.write("ro/file.txt", "old");
  ::chmod(dir.path("ro").c_str(), 0555);
  // Mode 0555 forbids creating or renaming entries in the directory, but file.txt itself can still
  // be opened for writing, so only a direct write can succeed.
  auto status = writeFileAtomic(path, asBytes("new"), 0600);
  ::chmod(dir.path("ro").c_str(), 0755);
  // Write permission is restored before any ASSERT can return, because entries of a 0555 directory
  // cannot be deleted.
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(dir.read("ro/file.txt"), "new");
  // A file that does not exist yet cannot be created there.
  ::chmod(dir.path("ro").c_str(), 0555);
  auto refused = writeFileAtomic(dir.path("ro/new.txt"), asBytes("x"), 0600);
  ::chmod(dir.path("ro").c_str(), 0755);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "open " + dir.path("ro/new.txt") + ": permission denied");
}

TEST(WriteFileAtomic, ErrorsNameTheGivenPath) {
  TempDir dir;
  const std::string missing = dir.path("no/such/dir/out.txt");
  auto status = writeFileAtomic(missing, asBytes("x"), 0600);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "open " + missing + ": no such file or directory");
  auto onDir = writeFileAtomic(dir.path(), asBytes("x"), 0600);
  ASSERT_FALSE(onDir.has_value());
  EXPECT_EQ(onDir.error().message, "open " + dir.path() + ": is a directory");
}

TEST(ReadFile, ContentsAndErrors) {
  TempDir dir;
  // The explicit length keeps the embedded zero byte, which a plain literal would end at.
  const std::string path = dir.write("data.bin", std::string("a\0b", 3));
  auto bytes = readFile(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (Bytes{'a', 0, 'b'}));
  auto secret = readFileSecret(path);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(Bytes(secret->begin(), secret->end()), (Bytes{'a', 0, 'b'}));
  dir.write("empty", "");
  EXPECT_TRUE(readFile(dir.path("empty"))->empty());
  EXPECT_TRUE(readFileSecret(dir.path("empty"))->empty());

  const std::string missing = dir.path("nope.txt");
  EXPECT_EQ(readFile(missing).error().message, "open " + missing + ": no such file or directory");
  EXPECT_EQ(readFileSecret(missing).error().message, "open " + missing + ": no such file or directory");
  // POSIX lets a directory be opened for reading and fails only at the read, hence "read" here but
  // "open" for a missing file.
  EXPECT_EQ(readFile(dir.path()).error().message, "read " + dir.path() + ": is a directory");
  EXPECT_EQ(readFile("").error().message, "open : no such file or directory");
}

TEST(ReadFile, UnsizedSourcesGrowTheBuffer) {
  // A FIFO reports size 0, so the reader must keep growing its buffer.
  for (bool secret : {false, true}) {
    TempDir dir;
    const std::string fifo = dir.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string payload(1 << 20, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before repeating, so a chunk
    // misplaced by anything but a multiple of 256 bytes is noticed.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
      std::FILE* f = std::fopen(fifo.c_str(), "wb");
      if (f == nullptr) return;
      std::fwrite(payload.data(), 1, payload.size(), f);
      std::fclose(f);
    });
    std::string got;
    if (secret) {
      auto r = readFileSecret(fifo);
      if (r) got.assign(asText(r->view()));
    } else {
      auto r = readFile(fifo);
      if (r) got.assign(asText(*r));
    }
    // Joined before the comparison; a failed read leaves got empty and is reported there.
    writer.join();
    EXPECT_EQ(got, payload) << (secret ? "readFileSecret" : "readFile");
  }
}

TEST(MakeDirectories, CreatesParentsWithModeAndRefusesFiles) {
  TempDir dir;
  UmaskScope mask(022);
  const std::string deep = dir.path("a/b/c");
  ASSERT_TRUE(makeDirectories(deep, 0700).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  // Parents get the requested mode too, not a default such as 0755.
  EXPECT_EQ(modeOf(dir.path("a")), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(makeDirectories(deep, 0700).has_value());  // already there
  dir.write("file", "x");
  auto status = makeDirectories(dir.path("file/sub"), 0700);
  ASSERT_FALSE(status.has_value());
  // The message names the component that is in the way, not the full path asked for.
  EXPECT_EQ(status.error().message, "mkdir " + dir.path("file") + ": not a directory");
  EXPECT_EQ(makeDirectories(dir.path("file"), 0700).error().message,
            "mkdir " + dir.path("file") + ": not a directory");
}

TEST(Paths, JoinPathCleansLikeGo) {
  struct Case {
    const char *a, *b, *want;
  };
  // Empty parts are skipped, so "" and "b/" give "b" and not "/b". ".." cancels the name before
  // it, is kept when none is left ("a" with "../.." gives ".."), and vanishes at the root ("/"
  // with "../x" gives "/x").
  const Case cases[] = {
      {"a", "b", "a/b"},     {"a/", "b", "a/b"},
      {"a//", "//b", "a/b"}, {"a/b/", "", "a/b"},
      {"", "b/", "b"},       {"", "", ""},
      {"/", "a", "/a"},      {"a", "..", "."},
      {"a", "../..", ".."},  {"a/./b", "../c", "a/c"},
      {"/", "../x", "/x"},   {"../a", "b", "../a/b"},
      {".", ".", "."},       {"/home/u", "AppData/Roaming", "/home/u/AppData/Roaming"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Paths, BaseNameLikeGo) {
  // Trailing slashes are dropped before the last element is taken; a path of slashes alone gives
  // "/", an empty one ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},     {"/", "/"},    {"///", "/"},     {"a", "a"}, {"docs/report.pdf", "report.pdf"},
      {"a/b/", "b"}, {"/x//", "x"}, {"a\\b", "a\\b"},  // a backslash is an ordinary character here
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(baseName(in), want) << in;
}

TEST(Paths, WindowsRules) {
  using pathrules::windowsStyle;
  // Forward slashes become backslashes, and ".." cannot climb above a drive root. "C:" with "a"
  // stays "C:a", because a separator would turn a drive-relative path into an absolute one.
  const std::pair<std::pair<const char*, const char*>, const char*> joins[] = {
      {{"C:\\Users\\u\\AppData\\Roaming", "KestovarEncryption"},
       "C:\\Users\\u\\AppData\\Roaming\\KestovarEncryption"},
      {{"C:/Users/u/", "AppData/Roaming"}, "C:\\Users\\u\\AppData\\Roaming"},
      {{"", "KestovarEncryption"}, "KestovarEncryption"},
      {{"C:\\a\\..\\..", "b"}, "C:\\b"},
      {{"C:", "a"}, "C:a"},
      {{"\\\\server\\share", "x"}, "\\\\server\\share\\x"},
      {{"a\\.\\b\\", ".."}, "a"},
  };
  for (const auto& [in, want] : joins) {
    EXPECT_EQ(pathrules::joinPath(in.first, in.second, windowsStyle), want) << in.first << " + " << in.second;
  }
  EXPECT_EQ(pathrules::cleanPath("C:", windowsStyle), "C:.");
  EXPECT_EQ(pathrules::baseName("C:\\dir\\file.txt", windowsStyle), "file.txt");
  EXPECT_EQ(pathrules::baseName("C:/dir/sub/", windowsStyle), "sub");
  EXPECT_EQ(pathrules::baseName("C:\\", windowsStyle), "\\");
}

// A key file is read up to keyFileLimit bytes and not one more, from a file
// whose size is known as from a FIFO whose size is not.
TEST(ReadKeyFile, ReadsUpToTheBoundAndNoFurther) {
  TempDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One size exactly at the limit and one a byte over pin the boundary from both sides.
  for (const std::size_t size : {keyFileLimit, keyFileLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string file = dir.write("key", std::string(size, ' '));
    std::thread writer([&fifo, size] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      const std::string bytes(size, ' ');
      std::size_t done = 0;
      while (fd >= 0 && done < size) {
        // A write to a FIFO may take only part of the data, so done tracks how far it got; the
        // close afterwards gives the reader its end of file.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    auto fromFifo = readKeyFile(fifo);
    writer.join();
    auto fromFile = readKeyFile(file);
    for (const auto& [path, content] : {std::pair{file, &fromFile}, std::pair{fifo, &fromFifo}}) {
      if (size == keyFileLimit) {
        ASSERT_TRUE(content->has_value()) << path << ": " << content->error().message;
        EXPECT_EQ((*content)->size(), size);
      } else {
        ASSERT_FALSE(content->has_value()) << path;
        // One byte too many is an error, not a silent cut to the limit, and the text is the same
        // for both kinds of source.
        EXPECT_EQ(content->error().message, "read " + path + ": longer than 1 MiB, too long for a key file");
      }
    }
  }
}

}  // namespace
}  // namespace qorm2
