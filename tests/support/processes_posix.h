// Runs the real qorm2 binary (or a shell) as a child process, with standard input
// from a file and its output captured or sent to files, optionally as a second,
// unprivileged user for tests that play a hostile local user.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qorm2::test {

inline constexpr int otherUid = 65534;  // "nobody"

inline std::string setprivPath() {
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// otherUserSkipReason is empty when a second user can be played: that needs
// root (to become it), setpriv, and a system that lets root become that user and
// give it files (a container whose user namespace maps no such user, or that
// withholds CAP_SETUID or CAP_CHOWN, does not). Asked once, by trying both.
inline std::string otherUserSkipReason() {
  static const std::string reason = []() -> std::string {
    if (::geteuid() != 0) return "needs root to act as a second user";
    const std::string setpriv = setprivPath();
    if (setpriv.empty()) return "needs setpriv (util-linux) to act as a second user";
    const std::string probe = "/tmp/qorm2-other-user-probe-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const bool chowned = fd >= 0 && ::fchown(fd, otherUid, otherUid) == 0;
    const int chownError = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    if (!chowned) {
      return "cannot give a file to uid " + std::to_string(otherUid) + " here (" + std::strerror(chownError) +
             "), so no second user can be played";
    }
    const std::string command = setpriv + " --reuid=" + std::to_string(otherUid) +
                                " --regid=" + std::to_string(otherUid) + " --clear-groups true 2>&1";
    std::string said;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot start setpriv to act as a second user";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    const int status = ::pclose(pipe);
    if (status != 0) {
      while (!said.empty() && said.back() == '\n') said.pop_back();
      return "cannot act as a second user here: setpriv --reuid=" + std::to_string(otherUid) + " failed (" +
             (said.empty() ? "status " + std::to_string(status) : said) + ")";
    }
    return {};
  }();
  return reason;
}

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  long peakKiB = 0;       // the child's own peak RSS
  double cpuSeconds = 0;  // user + system
  std::string out;
  std::string err;
  // status is the exit status, or 128 + the signal that ended the child, as a shell says it.
  int status() const { return signal != 0 ? 128 + signal : exitCode; }
};

struct RunOptions {
  bool asOtherUser = false;
  std::optional<rlim_t> addressSpace;  // RLIMIT_AS for the child
  std::optional<rlim_t> fileSize;      // RLIMIT_FSIZE for the child ("ulimit -f"), in bytes
  std::string stdinPath = "/dev/null";
};

inline std::vector<std::string> commandFor(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv;
  if (options.asOtherUser) {
    argv = {setprivPath(), "--reuid=" + std::to_string(otherUid), "--regid=" + std::to_string(otherUid),
            "--clear-groups"};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// startProcess starts args (args[0] a path) with stdout and stderr going to the
// given files; returns the pid or -1.
inline pid_t startProcess(const std::vector<std::string>& args, const RunOptions& options,
                          const std::string& outPath, const std::string& errPath) {
  const std::vector<std::string> argvStrings = commandFor(args, options);
  std::vector<char*> argv;
  for (const auto& a : argvStrings) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A child's peak memory counts the pages it was forked with: what this process
  // freed but the allocator kept (large texts read by earlier tests) goes back first.
  ::malloc_trim(0);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int in = ::open(options.stdinPath.c_str(), O_RDONLY);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(120);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (options.addressSpace) {
    rlimit limit{*options.addressSpace, *options.addressSpace};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  if (options.fileSize) {
    rlimit limit{*options.fileSize, *options.fileSize};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ::execve(argv[0], argv.data(), environ);
  ::_exit(121);
}

// waitForExit waits for pid and says how it ended and what it used.
inline ProcessResult waitForExit(pid_t pid) {
  ProcessResult result;
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.peakKiB = usage.ru_maxrss;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return result;
}

// waitForProcess waits for pid, then takes (and removes) what it wrote to the two files.
inline ProcessResult waitForProcess(pid_t pid, const std::string& outPath, const std::string& errPath) {
  ProcessResult result = waitForExit(pid);
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

inline std::string captureName(const char* what) {
  return "/tmp/qorm2-capture-" + std::to_string(::getpid()) + "-" + what;
}

// runQorm2 runs the qorm2 binary with args and waits for it.
inline ProcessResult runQorm2(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> full{QORM2_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  const std::string out = captureName("out"), err = captureName("err");
  return waitForProcess(startProcess(full, options, out, err), out, err);
}

// asOtherUser runs a shell script as the second user; true when it succeeded.
inline bool asOtherUser(const std::string& script) {
  RunOptions options;
  options.asOtherUser = true;
  const std::string out = captureName("sh-out"), err = captureName("sh-err");
  auto r = waitForProcess(startProcess({"/bin/sh", "-c", script}, options, out, err), out, err);
  if (r.exitCode != 0) std::fprintf(stderr, "second user's script failed: %s\n%s", script.c_str(), r.err.c_str());
  return r.exitCode == 0;
}

}  // namespace qorm2::test
