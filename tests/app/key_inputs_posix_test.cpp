// The real binary and the files it takes its keys from: a second local user's
// key, FIFO or link planted in a shared directory, endless inputs where a key
// or a passphrase is read, and an output that is the run's own key file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/processes_posix.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {
namespace {

namespace fs = std::filesystem;
using test::asOtherUser;
using test::otherUid;
using test::ProcessResult;
using test::RunOptions;
using test::runQorm2;
using test::TempDir;

std::string ownerShown(uid_t uid) {
  const struct passwd* entry = ::getpwuid(uid);
  return (entry != nullptr ? std::string(entry->pw_name) + ", " : "") + "uid " + std::to_string(uid);
}

std::string refusedOwner(const std::string& path) {
  return "refusing to read " + path + ": owned by another user (" + ownerShown(otherUid) +
         ") in a directory every user can write\n";
}

std::string refusedLink(const std::string& path) {
  return "refusing to follow symlink " + path + ": owned by another user in a shared directory\n";
}

// The commands that read a key input, each with the option that names it; the
// victim's own files for everything else.
struct KeyReader {
  std::string name;
  std::vector<std::string> args;  // the key input's path is appended
  std::string kind;               // which of the attacker's files it takes: "key", "pub" or "sec"
};

class KeyInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    plain = dir.write("plain.txt", "the victim's words\n");
    key = dir.write("k.key", test::keyText + "\n");
    ASSERT_EQ(
        runQorm2({"seal", "-in", plain, "-out", dir.path("sealed.qorm2"), "-key", test::keyText}).exitCode,
        0);
    ASSERT_EQ(
        runQorm2({"seal-stream", "-in", plain, "-out", dir.path("sealed.qorm2s"), "-key", test::keyText})
            .exitCode,
        0);
    ASSERT_EQ(runQorm2({"pq-keygen", "-out", dir.path("victim")}).exitCode, 0);
    ASSERT_EQ(runQorm2({"pq-seal", "-in", plain, "-pub", dir.path("victim.pub.json"), "-out",
                        dir.path("sealed.cnsa2.qorm2")})
                  .exitCode,
              0);
  }

  std::vector<KeyReader> readers() const {
    const std::string out = dir.path("out");
    return {
        {"seal", {"seal", "-in", plain, "-out", out, "-keyfile"}, "key"},
        {"unseal", {"unseal", "-in", dir.path("sealed.qorm2"), "-out", out, "-keyfile"}, "key"},
        {"seal-stream", {"seal-stream", "-in", plain, "-out", out, "-keyfile"}, "key"},
        {"open-stream", {"open-stream", "-in", dir.path("sealed.qorm2s"), "-out", out, "-keyfile"}, "key"},
        {"watch",
         {"watch", "-dir", dir.path("inbox"), "-out", dir.path("outbox"), "--once", "-keyfile"},
         "key"},
        {"split", {"split", "-keyfile"}, "key"},
        {"pq-seal", {"pq-seal", "-in", plain, "-out", out, "-pub"}, "pub"},
        {"pq-unseal", {"pq-unseal", "-in", dir.path("sealed.cnsa2.qorm2"), "-out", out, "-sec"}, "sec"},
    };
  }

  TempDir dir;
  std::string plain;
  std::string key;
};

// A second user's key, a FIFO they feed it through, or a link to it, planted in
// a sticky shared directory under the name the victim uses: every key input is
// refused before it is opened, and nothing is sealed under their key.
TEST_F(KeyInputs, AnotherUsersKeyFifoOrLinkInASharedDirectoryIsRefused) {
  if (auto reason = test::otherUserSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string shared = dir.path("shared");
  const std::string theirs = dir.path("theirs");  // their own folder, which only they write to
  fs::create_directory(shared);
  fs::create_directory(theirs);
  fs::create_directory(dir.path("inbox"));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), otherUid, otherUid), 0);
  dir.write("inbox/note.txt", "sealed by the watcher\n");
  const std::string qorm2 = QORM2_BINARY;
  ASSERT_TRUE(asOtherUser(
      "cd " + theirs + " && " + qorm2 + " keygen -out team.key >/dev/null && " + qorm2 +
      " pq-keygen -out team >/dev/null && mv team.pub.json team.pub && mv team.sec.json team.sec"));

  for (const KeyReader& reader : readers()) {
    for (const std::string plant : {"file", "fifo", "link"}) {
      SCOPED_TRACE(reader.name + " with another user's " + plant);
      for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
      fs::remove_all(dir.path("outbox"));
      const std::string planted = shared + "/team." + reader.kind;
      const std::string source = theirs + "/team." + reader.kind;
      if (plant == "file") {
        ASSERT_TRUE(asOtherUser("cp " + source + " " + planted));
      } else if (plant == "fifo") {
        // They feed it for a while: a reader that opens it gets their key.
        // (Never creating the name: a feeder late to start must not leave a file behind.)
        ASSERT_TRUE(asOtherUser("mkfifo -m 644 " + planted + " && (timeout 20 dd if=" + source +
                                " of=" + planted + " conv=nocreat status=none >/dev/null 2>&1 &)"));
      } else {
        ASSERT_TRUE(asOtherUser("ln -s " + source + " " + planted));
      }
      std::vector<std::string> args = reader.args;
      args.push_back(planted);
      ProcessResult r = runQorm2(args);
      if (plant == "fifo") {
        // Let their writer go, whatever happened.
        const int drain = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
        if (drain >= 0) ::close(drain);
      }
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.err, plant == "link" ? refusedLink(planted) : refusedOwner(planted));
      EXPECT_FALSE(fs::exists(dir.path("out")));
      EXPECT_FALSE(fs::exists(dir.path("outbox/note.txt.qorm2")));
      fs::remove(dir.path("out"));
    }
  }
}

// The caller's own key files keep working wherever they are: their own file,
// link and pipe, a file of the shared directory's owner, and root's.
TEST_F(KeyInputs, OwnKeysAndThoseOfTheDirectoryOwnerAreRead) {
  if (auto reason = test::otherUserSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string shared = dir.path("shared");             // the victim's (root's) sticky folder
  const std::string theirShared = dir.path("their-shared");  // the other user's sticky folder
  fs::create_directory(shared);
  fs::create_directory(theirShared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirShared.c_str(), otherUid, otherUid), 0);
  ASSERT_EQ(::chmod(theirShared.c_str(), 01777), 0);
  fs::copy_file(key, shared + "/own.key");
  fs::create_symlink(key, shared + "/own-link.key");
  // Their folder, their key: they could replace it anyway, and the victim chose their folder.
  ASSERT_TRUE(asOtherUser("cp " + key + " " + theirShared + "/owner.key"));
  // Root's file in their folder: root is trusted anywhere.
  fs::copy_file(key, theirShared + "/root.key");

  for (const std::string& keyFile : {shared + "/own.key", shared + "/own-link.key",
                                     theirShared + "/owner.key", theirShared + "/root.key"}) {
    SCOPED_TRACE(keyFile);
    fs::remove(dir.path("out"));
    ProcessResult r = runQorm2({"seal", "-in", plain, "-out", dir.path("out"), "-keyfile", keyFile});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(runQorm2({"unseal", "-in", dir.path("out"), "-out", dir.path("back"), "-key", test::keyText})
                  .exitCode,
              0);
  }
  // A pipe of the caller's own keeps the key off the disk.
  fs::remove(dir.path("out"));
  ProcessResult piped = test::waitForProcess(
      test::startProcess({"/bin/bash", "-c",
                          std::string(QORM2_BINARY) + " seal -in " + plain + " -out " + dir.path("out") +
                              " -keyfile <(cat " + key + ")"},
                         {}, test::captureName("pipe-out"), test::captureName("pipe-err")),
      test::captureName("pipe-out"), test::captureName("pipe-err"));
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_TRUE(fs::exists(dir.path("out")));
}

// Endless inputs where a key, a key file or a passphrase is read stop at a bound
// far above any honest one, with a line that says so, in little memory.
TEST_F(KeyInputs, EndlessKeyInputsAndPassphrasesStopAtABound) {
  fs::create_directory(dir.path("inbox"));
  ASSERT_EQ(runQorm2({"seal", "-in", plain, "-out", dir.path("pass.qorm2"), "-pass", "pw"}).exitCode, 0);
  const std::string tooLongKey = "read /dev/zero: longer than 1 MiB, too long for a key file\n";
  const std::string tooLongPass = "read /dev/stdin: longer than 1 MiB, too long for a passphrase\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdinPath;
    std::string expected;
  };
  std::vector<Case> cases;
  for (const KeyReader& reader : readers()) {
    std::vector<std::string> args = reader.args;
    args.push_back("/dev/zero");
    cases.push_back({args, "/dev/null", tooLongKey});
  }
  cases.push_back({{"seal", "-in", plain, "-out", dir.path("out"), "-pass-stdin"}, "/dev/zero", tooLongPass});
  cases.push_back({{"unseal", "-in", dir.path("pass.qorm2"), "-out", dir.path("out"), "-pass-stdin"},
                   "/dev/zero",
                   tooLongPass});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunOptions options;
    options.stdinPath = c.stdinPath;
#if !defined(__SANITIZE_ADDRESS__)
    options.addressSpace =
        rlim_t{1} << 30;  // a program without the bound stops here, not at the machine's end
#endif
    ProcessResult r = runQorm2(c.args, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.expected);
    EXPECT_FALSE(fs::exists(dir.path("out")));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(r.peakKiB, 64 * 1024);
#endif
  }
}

// An output that is the run's key file, by its name, a link or a hard link, is
// refused before the input is even opened (a missing input is never reported),
// and the key stays as it was; sealing a file in place is still fine.
TEST_F(KeyInputs, OutputThatIsTheRunsKeyFileIsRefused) {
  const std::string sec = dir.path("victim.sec.json");
  const std::string pub = dir.path("victim.pub.json");
  fs::create_symlink(key, dir.path("key-link"));
  fs::create_hard_link(key, dir.path("key-hardlink"));
  const std::string missing = dir.path("missing.in");  // opened only after the check
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"seal", "-in", plain, "-keyfile", key, "-out", key}, key},
      {{"unseal", "-in", dir.path("sealed.qorm2"), "-keyfile", key, "-out", key}, key},
      {{"pq-unseal", "-in", dir.path("sealed.cnsa2.qorm2"), "-sec", sec, "-out", sec}, sec},
      {{"seal", "-in", missing, "-keyfile", key, "-out", key}, key},
      {{"seal", "-in", missing, "-keyfile", key, "-out", dir.path("key-link")}, dir.path("key-link")},
      {{"seal", "-in", missing, "-keyfile", dir.path("key-link"), "-out", dir.path("key-hardlink")},
       dir.path("key-hardlink")},
      {{"seal", "-in", missing, "-pass", "pw", "-keyfile", key, "-out", key}, key},
      {{"unseal", "-in", missing, "-keyfile", key, "-out", key}, key},
      {{"seal-stream", "-in", missing, "-keyfile", key, "-out", key}, key},
      {{"open-stream", "-in", missing, "-keyfile", key, "-out", key}, key},
      {{"pq-seal", "-in", missing, "-pub", pub, "-out", pub}, pub},
      {{"pq-unseal", "-in", missing, "-sec", sec, "-out", sec}, sec},
  };
  const std::string keyBefore = dir.read("k.key");
  const std::string secBefore = dir.read("victim.sec.json");
  const std::string pubBefore = dir.read("victim.pub.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " -out " + c.out);
    ProcessResult r = runQorm2(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "refusing to write " + c.out + ": it is the run's key file\n");
    EXPECT_EQ(dir.read("k.key"), keyBefore);
    EXPECT_EQ(dir.read("victim.sec.json"), secBefore);
    EXPECT_EQ(dir.read("victim.pub.json"), pubBefore);
  }

  // The standard output appended to the key file.
  const std::string shell =
      std::string(QORM2_BINARY) + " seal-stream -in " + plain + " -keyfile " + key + " -out - >> " + key;
  ProcessResult appended =
      test::waitForProcess(test::startProcess({"/bin/sh", "-c", shell}, {}, test::captureName("append-out"),
                                              test::captureName("append-err")),
                           test::captureName("append-out"), test::captureName("append-err"));
  EXPECT_EQ(appended.exitCode, 1);
  EXPECT_EQ(appended.err, "refusing to write standard output: it is the run's key file\n");
  EXPECT_EQ(dir.read("k.key"), keyBefore);

  // Sealed in place: the input, not a key, goes through the temporary and the rename.
  const std::string inPlace = dir.write("in-place.txt", "sealed where it stands\n");
  ProcessResult sealed = runQorm2({"seal", "-in", inPlace, "-keyfile", key, "-out", inPlace});
  EXPECT_EQ(sealed.exitCode, 0) << sealed.err;
  EXPECT_EQ(runQorm2({"unseal", "-in", inPlace, "-out", dir.path("back"), "-keyfile", key}).exitCode, 0);
  EXPECT_EQ(dir.read("back"), "sealed where it stands\n");
}

}  // namespace
}  // namespace qorm2
