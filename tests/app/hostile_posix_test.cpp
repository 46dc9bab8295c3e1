// The real binary against a second, unprivileged local user who shares a
// sticky, world-writable directory with the victim (the way /tmp is shared):
// planted links, FIFOs and files, outputs that are their own input, signals,
// core files, memory exhaustion and text crafted to drive the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
using test::runQorm2;
using test::RunOptions;
using test::TempDir;

using test::keyText;

std::string refusedLink(const std::string& path) {
  return "refusing to follow symlink " + path + ": owned by another user in a shared directory\n";
}
std::string refusedFile(const std::string& path) {
  return "refusing to write " + path + ": owned by another user in a shared directory\n";
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A victim (root, as in CI) and a second user sharing <tmp>/shared, mode 1777.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::otherUserSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    shared = dir.path("shared");
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ::chmod(dir.path().c_str(), 0755);
    plain = dir.write("plain.txt", "attacker-chosen bytes, or the victim's own");
    ASSERT_EQ(runQorm2({"seal", "-in", plain, "-out", dir.path("sealed.qorm2"), "-key", keyText}).exitCode, 0);
    ASSERT_EQ(runQorm2({"pq-keygen", "-out", dir.path("recipient")}).exitCode, 0);
    ASSERT_EQ(runQorm2({"pq-seal", "-in", plain, "-pub", dir.path("recipient.pub.json"), "-out",
                        dir.path("sealed.cnsa2.qorm2")})
                  .exitCode,
              0);
  }

  // Each output-writing command, aimed at <shared>/<name>.
  std::vector<std::pair<std::vector<std::string>, std::string>> writers(const std::string& name) const {
    const std::string out = shared + "/" + name;
    return {
        {{"keygen", "-out", out}, out},
        {{"pq-keygen", "-out", out.substr(0, out.size() - 9)}, out},  // the prefix of "<name>.sec.json"
        {{"unseal", "-in", dir.path("sealed.qorm2"), "-out", out, "-key", keyText}, out},
        {{"pq-unseal", "-in", dir.path("sealed.cnsa2.qorm2"), "-sec", dir.path("recipient.sec.json"), "-out",
          out},
         out},
    };
  }

  void clearShared() const {
    for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
  }

  TempDir dir;
  std::string shared;
  std::string plain;
};

TEST_F(SharedDirectory, KeyAndPlaintextNeverFollowAnotherUsersLinkIntoTheirFifo) {
  // The other user reads whatever reaches their FIFO; the victim names the link.
  for (const auto& [args, target] : writers("stolen.sec.json")) {
    SCOPED_TRACE(args[0]);
    clearShared();
    ASSERT_TRUE(asOtherUser("cd " + shared + " && mkfifo -m 666 loot && ln -s loot stolen.sec.json"));
    // Keep a reader open so that a faulty writer could not block the test.
    int reader = ::open((shared + "/loot").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ProcessResult r = runQorm2(args);
    char buf[256];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "bytes reached the other user's FIFO";
    ::close(reader);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, refusedLink(target));
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The same rule for every link on the way to the output's directory: another
// user's link planted as a directory element leads nowhere, whichever of the
// victim's own links led to it; the victim's own directory links still work.
TEST_F(SharedDirectory, DirectoryLinksOfAnotherUserAreNotFollowed) {
  const std::string theirs = dir.path("theirs");
  const std::string victimDir = dir.path("victim-dir");
  fs::create_directory(theirs);
  fs::create_directory(victimDir);
  ASSERT_EQ(::chown(theirs.c_str(), otherUid, otherUid), 0);
  const std::string mine = dir.path("mine");
  fs::create_directory(mine);
  fs::create_symlink(shared + "/work", mine + "/via");  // the victim's link to the planted one
  for (const char* planted : {"theirs", "victim-dir"}) {
    for (const std::string& through : {shared + "/work", mine + "/via"}) {
      for (const auto& [args, target] : writers("work/stolen.sec.json")) {
        std::vector<std::string> a = args;
        for (std::string& arg : a) {
          if (arg.starts_with(shared + "/work/")) arg.replace(0, shared.size() + 5, through);
        }
        SCOPED_TRACE(std::string(planted) + " via " + through + ": " + args[0]);
        clearShared();
        fs::remove_all(victimDir + "/stolen.sec.json");
        dir.write("victim-dir/stolen.sec.json", "the victim's own file");
        ASSERT_TRUE(asOtherUser("mkfifo -m 666 " + theirs + "/stolen.sec.json 2>/dev/null; mkfifo -m 666 " +
                                theirs + "/stolen.pub.json 2>/dev/null; ln -s " + dir.path(planted) + " " +
                                shared + "/work"));
        int reader = ::open((theirs + "/stolen.sec.json").c_str(), O_RDONLY | O_NONBLOCK);
        int pubReader = ::open((theirs + "/stolen.pub.json").c_str(), O_RDONLY | O_NONBLOCK);
        ProcessResult r = runQorm2(a);
        char buf[256];
        EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "bytes reached the other user's FIFO";
        EXPECT_LE(::read(pubReader, buf, sizeof buf), 0) << "bytes reached the other user's FIFO";
        ::close(reader);
        ::close(pubReader);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, refusedLink(shared + "/work"));
        EXPECT_EQ(dir.read("victim-dir/stolen.sec.json"), "the victim's own file");
      }
    }
  }

  // The victim's own link to a directory, placed in the shared directory.
  clearShared();
  fs::create_symlink(victimDir, shared + "/own");
  ProcessResult r = runQorm2(
      {"unseal", "-in", dir.path("sealed.qorm2"), "-out", shared + "/own/opened.txt", "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(dir.read("victim-dir/opened.txt"), dir.read("plain.txt"));
}

TEST_F(SharedDirectory, AnotherUsersLinkToTheVictimsFileIsNotWrittenThrough) {
  const std::string victim = dir.write("victim.conf", "the victim's own file");
  for (const auto& [args, target] : writers("out.sec.json")) {
    SCOPED_TRACE(args[0]);
    clearShared();
    ASSERT_TRUE(asOtherUser("cd " + shared + " && ln -s " + victim + " out.sec.json"));
    ProcessResult r = runQorm2(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, refusedLink(target));
    EXPECT_EQ(dir.read("victim.conf"), "the victim's own file");
  }
}

TEST_F(SharedDirectory, AnotherUsersFifoOrFileIsNotWrittenInto) {
  for (const char* plant : {"mkfifo -m 666 out.sec.json", "echo theirs > out.sec.json && chmod 666 out.sec.json"}) {
    for (const auto& [args, target] : writers("out.sec.json")) {
      SCOPED_TRACE(std::string(plant) + " / " + args[0]);
      clearShared();
      ASSERT_TRUE(asOtherUser("cd " + shared + " && " + plant));
      int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
      ProcessResult r = runQorm2(args);
      if (reader >= 0) ::close(reader);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, refusedFile(target));
      EXPECT_EQ(statOf(target).st_uid, static_cast<uid_t>(otherUid));
    }
  }
}

TEST_F(SharedDirectory, WhatTheCallerOrTheDirectoryOwnerPlacedIsStillFollowed) {
  // The victim's own link in the shared directory, and a link of the other user in
  // a directory that is not shared (the kernel's rule), both lead to the target.
  const std::string target = dir.write("target.txt", "old");
  fs::create_symlink(target, shared + "/mine");
  ProcessResult r = runQorm2({"unseal", "-in", dir.path("sealed.qorm2"), "-out", shared + "/mine", "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(dir.read("target.txt"), dir.read("plain.txt"));
  EXPECT_TRUE(fs::is_symlink(shared + "/mine"));

  const std::string theirs = dir.path("theirs");
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), otherUid, otherUid), 0);
  ASSERT_TRUE(asOtherUser("ln -s " + target + " " + theirs + "/link"));
  dir.write("target.txt", "old");
  r = runQorm2({"unseal", "-in", dir.path("sealed.qorm2"), "-out", theirs + "/link", "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(dir.read("target.txt"), dir.read("plain.txt"));
}

// The victim here is the unprivileged user: root writes into any directory, so
// only an ordinary account meets a directory that takes no new file.
TEST_F(SharedDirectory, OutputThatIsTheInputIsRefusedWhereItWouldBeWrittenInPlace) {
  const std::string ro = dir.path("ro");
  fs::create_directory(ro);
  const std::string data(200000, 'd');
  dir.write("ro/data.bin", data);
  ASSERT_EQ(::link(dir.path("ro/data.bin").c_str(), dir.path("ro/hard.bin").c_str()), 0);
  for (const char* f : {"ro", "ro/data.bin"}) ASSERT_EQ(::chown(dir.path(f).c_str(), otherUid, otherUid), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  RunOptions other;
  other.asOtherUser = true;
  const std::string in = ro + "/data.bin";
  for (const std::string& out : {in, ro + "/hard.bin"}) {
    for (const char* command : {"seal-stream", "seal"}) {
      SCOPED_TRACE(std::string(command) + " -out " + out);
      ProcessResult r = runQorm2({command, "-in", in, "-out", out, "-key", keyText}, other);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "refusing to overwrite the input " + out + "\n");
      EXPECT_EQ(dir.read("ro/data.bin"), data);
    }
  }
}

TEST_F(SharedDirectory, FileWrittenInPlaceGetsTheRequestedMode) {
  const std::string ro = dir.path("ro");
  fs::create_directory(ro);
  const std::string out = dir.write("ro/existing.txt", "old, world-readable");
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  for (const char* f : {"ro", "ro/existing.txt"}) ASSERT_EQ(::chown(dir.path(f).c_str(), otherUid, otherUid), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.path("sealed.qorm2").c_str(), 0644), 0);
  RunOptions other;
  other.asOtherUser = true;
  ProcessResult r =
      runQorm2({"unseal", "-in", dir.path("sealed.qorm2"), "-out", out, "-key", keyText}, other);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(dir.read("ro/existing.txt"), dir.read("plain.txt"));
  EXPECT_EQ(statOf(out).st_mode & 07777, 0600u);
}

TEST_F(SharedDirectory, WatcherFollowsNoPlantedLinkAndRefusesAnotherUsersOutputDirectory) {
  const std::string secret = dir.write("only-root.txt", "readable by the watcher's user alone");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string inbox = shared;  // the inbox is where others drop files
  ASSERT_TRUE(asOtherUser("cd " + inbox + " && ln -s " + secret + " innocent.txt && ln -s /proc/kmsg kmsg.txt && mkfifo -m 666 pipe.txt && echo hello > dropped.txt"));
  const std::string out = dir.path("sealed-out");
  ProcessResult r = runQorm2({"watch", "-dir", inbox, "-out", out, "-once", "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[WATCH] Sealed dropped.txt -> dropped.txt.qorm2 (" +
                       std::to_string(fs::file_size(out + "/dropped.txt.qorm2")) + " bytes)\nWATCH_ONCE_SEALED=1\n");
  EXPECT_FALSE(fs::exists(out + "/innocent.txt.qorm2"));

  // An output directory the other user made beforehand, with a dangling link named
  // like the next output, is refused before anything is written.
  const std::string theirOut = dir.path("their-out");
  const std::string landing = dir.path("landing.txt");
  fs::create_directory(theirOut);
  ASSERT_EQ(::chown(theirOut.c_str(), otherUid, otherUid), 0);
  ASSERT_TRUE(asOtherUser("ln -s " + landing + " " + theirOut + "/dropped.txt.qorm2"));
  r = runQorm2({"watch", "-dir", inbox, "-out", theirOut, "-once", "-key", keyText});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "refusing to use output directory " + theirOut + ": owned by another user\n");
  EXPECT_FALSE(fs::exists(landing));

  const std::string open = dir.path("open-out");
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  r = runQorm2({"watch", "-dir", inbox, "-out", open, "-once", "-key", keyText});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "refusing to use output directory " + open + ": writable by every user\n");
}

TEST_F(SharedDirectory, NoCoreFileAndOutOfMemoryIsAnError) {
  // The process makes itself non-dumpable: its /proc entries then belong to root
  // even when it runs as the other user, and its core limit is 0.
  const std::string fifo = dir.path("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  RunOptions other;
  other.asOtherUser = true;
  const std::string outCap = test::captureName("dump-out"), errCap = test::captureName("dump-err");
  pid_t pid = test::startProcess({QORM2_BINARY, "open-stream", "-in", fifo, "-out", dir.path("x"), "-key", keyText},
                                 other, outCap, errCap);
  ASSERT_GT(pid, 0);
  int writer = ::open(fifo.c_str(), O_WRONLY);  // returns once the child has opened its end
  ASSERT_GE(writer, 0);
  struct stat procSt {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/stat").c_str(), &procSt), 0);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string limitsText(std::istreambuf_iterator<char>(limits), {});
  ::close(writer);
  ProcessResult r = test::waitForProcess(pid, outCap, errCap);
  EXPECT_EQ(procSt.st_uid, 0u) << "the process stayed dumpable";
  const auto line = limitsText.find("Max core file size");
  ASSERT_NE(line, std::string::npos) << limitsText;
  std::istringstream fields(limitsText.substr(line + 18));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0") << limitsText;
  EXPECT_EQ(r.exitCode, 1);

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  // A seal or an unseal whose buffers cannot all be allocated: whatever the limit,
  // the result is a message and status 1, never an abort. A seal streams through
  // a few small buffers; an unseal holds the whole ciphertext, so the limits
  // reach it.
  dir.write("big.bin", std::string(20 << 20, 'b'));
  ASSERT_EQ(runQorm2({"seal", "-in", dir.path("big.bin"), "-out", dir.path("big.q"), "-key", keyText}).exitCode, 0);
  bool sawOutOfMemory = false;
  for (rlim_t mib = 10; mib <= 120; mib += 10) {
    RunOptions limited;
    limited.addressSpace = mib << 20;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"seal", "-in", dir.path("big.bin"), "-out", dir.path("big.q2"), "-key", keyText},
          std::vector<std::string>{"unseal", "-in", dir.path("big.q"), "-out", dir.path("big.out"), "-key",
                                   keyText}}) {
      ProcessResult s = runQorm2(args, limited);
      SCOPED_TRACE(args[0] + " in " + std::to_string(mib) + " MiB: " + s.err);
      EXPECT_EQ(s.signal, 0);
      EXPECT_TRUE(s.exitCode == 0 || s.exitCode == 1);
      sawOutOfMemory = sawOutOfMemory || s.err == "out of memory\n" || s.err.starts_with("cannot allocate ");
    }
  }
  EXPECT_TRUE(sawOutOfMemory);
#endif
}

TEST_F(SharedDirectory, NamesFromASenderCannotDriveTheTerminal) {
  // The sender names the file with an OSC 52 clipboard write, a screen clear and a
  // line feed followed by a forged result line.
  const std::string evil = "a\x1b]52;c;cHduZWQ=\x07\x1b[2J\nPQ-Unsealed forged\xc2\x9b";
  const std::string evilPath = dir.write(evil, "payload");
  ASSERT_EQ(runQorm2({"pq-seal", "-in", evilPath, "-pub", dir.path("recipient.pub.json"), "-out",
                      dir.path("evil.cnsa2")})
                .exitCode,
            0);
  ProcessResult r = runQorm2({"pq-unseal", "-in", dir.path("evil.cnsa2"), "-sec", dir.path("recipient.sec.json"),
                              "-out", dir.path("evil.out")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "PQ-Unsealed " + dir.path("evil.cnsa2") + " -> " + dir.path("evil.out") +
                       " (orig_filename=a\\x1b]52;c;cHduZWQ=\\x07\\x1b[2J\\x0aPQ-Unsealed forged\\u009b)\n");

  // inspect prints header fields without any key.
  std::string container = dir.read("sealed.qorm2");
  const std::string field = "\"aad\": \"";
  auto at = container.find(field);
  ASSERT_NE(at, std::string::npos) << container.substr(0, 300);
  container.insert(at + field.size(), "\\u001b[31m");
  dir.write("forged.qorm2", container);
  r = runQorm2({"inspect", "-in", dir.path("forged.qorm2")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AAD: \\x1b[31m"), std::string::npos) << r.out;

  // The watcher prints inbox names.
  const std::string inbox = dir.path("inbox");
  fs::create_directory(inbox);
  std::ofstream(inbox + "/b\x1b[2Jell") << "x";
  r = runQorm2({"watch", "-dir", inbox, "-out", dir.path("inbox-out"), "-once", "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[WATCH] Sealed b\\x1b[2Jell -> b\\x1b[2Jell.qorm2 ("), std::string::npos) << r.out;
}

// Names that would make a line read backwards (U+202E, U+2067) or hide it from
// a log reader (bytes that are not UTF-8) are printed escaped; the files
// written keep the names as they were.
TEST_F(SharedDirectory, NamesThatReorderOrHideALineAreEscaped) {
  const std::string invoice =
      "invoice\xe2\x80\xae"
      "fdp.exe\xff";
  const std::string invoicePath = dir.write(invoice, "payload");
  ASSERT_EQ(runQorm2({"seal", "-in", invoicePath, "-key", keyText}).exitCode, 0);
  ASSERT_TRUE(fs::exists(invoicePath + ".qorm2"));
  ProcessResult r =
      runQorm2({"unseal", "-in", invoicePath + ".qorm2", "-out", dir.path("invoice.out"), "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The recorded name went through the metadata's JSON, where the lone byte became U+FFFD.
  EXPECT_TRUE(r.out.ends_with("fdp.exe\\xff.qorm2 -> " + dir.path("invoice.out") +
                              " (orig_filename=invoice\\u202efdp.exe\xef\xbf\xbd, 7 bytes)\n"))
      << r.out;

  const std::string inbox = dir.path("bidi-inbox");
  fs::create_directory(inbox);
  std::ofstream(inbox +
                "/r\xe2\x81\xa7"
                "ep\xfe")
      << "x";
  fs::create_symlink(dir.path("missing"), inbox +
                                              "/l\xe2\x80\xae"
                                              "nk");
  r = runQorm2({"watch", "-dir", inbox, "-out", dir.path("bidi-out"), "-once", "-key", keyText});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[WATCH] Sealed r\\u2067ep\\xfe -> r\\u2067ep\\xfe.qorm2 ("), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.err.starts_with("watch: cannot seal l\\u202enk: ")) << r.err;
  EXPECT_TRUE(fs::exists(dir.path("bidi-out") + "/r\xe2\x81\xa7"
                                                "ep\xfe.qorm2"));
}

// Ctrl+C and Ctrl+\ at the passphrase prompt, typed on a real (pseudo-)terminal.
TEST(PassphrasePrompt, InterruptRestoresEcho) {
  for (const auto& [key, sig] : {std::pair{'\x03', SIGINT}, std::pair{'\x1c', SIGQUIT}}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string plain = dir.write("p.txt", "x");
    ASSERT_EQ(runQorm2({"seal", "-in", plain, "-out", dir.path("p.qorm2"), "-pass", "pw"}).exitCode, 0);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A session of its own with the terminal as its controlling terminal, so that
      // Ctrl+C reaches it as SIGINT.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      ::close(master);
      std::string bin = QORM2_BINARY, in = dir.path("p.qorm2"), out = dir.path("p.out");
      char* argv[] = {bin.data(), const_cast<char*>("unseal"), const_cast<char*>("-in"),
                      in.data(),  const_cast<char*>("-out"),   out.data(),
                      nullptr};
      ::execv(argv[0], argv);
      ::_exit(121);
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // Wait for the prompt, then for echo to be off.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    termios mode{};
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (seen.find("Enter passphrase: ") != std::string::npos && ::tcgetattr(slave, &mode) == 0 &&
          (mode.c_lflag & ECHO) == 0) {
        break;
      }
    }
    ASSERT_EQ(mode.c_lflag & ECHO, 0u) << seen;
    ASSERT_EQ(::write(master, &key, 1), 1);  // the terminal sends the signal
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::close(master);
    ::close(slave);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "echo stayed off";
    EXPECT_FALSE(fs::exists(dir.path("p.out")));
  }
}

}  // namespace
}  // namespace qorm2
