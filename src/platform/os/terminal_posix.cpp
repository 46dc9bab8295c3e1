#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/os/process_guard.h"
#include "platform/os/terminal.h"
#include "platform/os_error.h"

namespace qorm2 {

namespace {
Error terminalError(std::string_view op, int err) { return Error{std::string(op) + ": " + osErrorText(err)}; }

// The mode to put back if an interrupt ends the process while echo is off, and
// where the prompt's line is ended then.
termios interruptedMode{};
int interruptedFd = -1;
int interruptedLineEndFd = -1;

void restoreInterruptedTerminal() {
  if (interruptedFd >= 0) ::tcsetattr(interruptedFd, TCSANOW, &interruptedMode);
  if (interruptedLineEndFd >= 0) (void)!::write(interruptedLineEndFd, "\n", 1);
}

// The mode body reads in, put back when the process is continued.
termios readingMode{};
std::atomic<bool> reading{false};

// A stop from the keyboard (Ctrl+Z) while echo is off: the terminal goes back to
// the user's mode for the shell, the process stops as it would have, and once
// continued (onContinue) reading goes on where it was. Without this the shell
// would meet a terminal without echo, or, having put its own mode back, leave
// the rest of the line echoed and Enter turned into a line feed the reader skips.
void onStopKey(int) {
  const int saved = errno;
  if (interruptedFd >= 0) ::tcsetattr(interruptedFd, TCSANOW, &interruptedMode);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  struct sigaction mine {};
  ::sigaction(SIGTSTP, &stop, &mine);
  // Pending until the mask is lifted: the stop takes effect there, and the
  // process goes on from there when continued.
  ::raise(SIGTSTP);
  sigset_t stopOnly, before;
  sigemptyset(&stopOnly);
  sigaddset(&stopOnly, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stopOnly, &before);  // this thread's mask, as it is safe to do here
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGTSTP, &mine, nullptr);
  errno = saved;
}

// onContinue puts the reading mode back whenever the process is continued: after
// Ctrl+Z above, and after a stop that could not be caught (SIGSTOP), when the
// shell has put its own mode on the terminal meanwhile.
void onContinue(int) {
  const int saved = errno;
  if (reading.load() && interruptedFd >= 0) ::tcsetattr(interruptedFd, TCSANOW, &readingMode);
  errno = saved;
}

// JobStopsKeepMode installs the two handlers above while it lives (a stop key the
// process inherited as ignored stays ignored) and puts back what was there.
class JobStopsKeepMode {
 public:
  explicit JobStopsKeepMode(const termios& mode) {
    readingMode = mode;
    reading.store(true);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the read goes on after a stop
    action.sa_handler = onContinue;
    ::sigaction(SIGCONT, &action, &continueBefore_);
    if (::sigaction(SIGTSTP, nullptr, &stopBefore_) == 0 && stopBefore_.sa_handler != SIG_IGN) {
      action.sa_handler = onStopKey;
      stopSet_ = ::sigaction(SIGTSTP, &action, nullptr) == 0;
    }
  }
  ~JobStopsKeepMode() {
    if (stopSet_) ::sigaction(SIGTSTP, &stopBefore_, nullptr);
    ::sigaction(SIGCONT, &continueBefore_, nullptr);
    reading.store(false);
  }
  JobStopsKeepMode(const JobStopsKeepMode&) = delete;
  JobStopsKeepMode& operator=(const JobStopsKeepMode&) = delete;

 private:
  struct sigaction stopBefore_ {};
  struct sigaction continueBefore_ {};
  bool stopSet_ = false;
};
}  // namespace

bool isTerminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

namespace {
// withTerminalMode runs body with the terminal f in the mode change(saved) gives.
Status withTerminalMode(std::FILE* f, std::FILE* lineEnd, void (*change)(termios&),
                        const std::function<Status()>& body) {
  const int fd = ::fileno(f);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(terminalError("tcgetattr", errno));
  interruptedMode = saved;
  interruptedFd = fd;
  interruptedLineEndFd = lineEnd != nullptr ? ::fileno(lineEnd) : -1;
  setInterruptRestore(restoreInterruptedTerminal);
  termios mode = saved;
  change(mode);
  // Before the mode changes: a stop may come at any time after.
  std::optional<JobStopsKeepMode> stops;
  stops.emplace(mode);
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    int err = errno;
    stops.reset();
    ::tcsetattr(fd, TCSANOW, &saved);
    setInterruptRestore(nullptr);
    return std::unexpected(terminalError("tcsetattr", err));
  }
  Status result = body();
  stops.reset();
  const int restored = ::tcsetattr(fd, TCSANOW, &saved);
  const int err = errno;
  setInterruptRestore(nullptr);
  if (restored != 0 && result) return std::unexpected(terminalError("tcsetattr", err));
  return result;
}
}  // namespace

Status withTerminalNoEcho(std::FILE* f, std::FILE* lineEnd, const std::function<Status()>& body) {
  return withTerminalMode(
      f, lineEnd,
      [](termios& raw) {
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        // Without line editing the driver would still turn Enter (CR) into LF, which
        // the reader ignores; keep CR as CR so it ends the line.
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IGNCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
      },
      body);
}

Result<std::optional<std::uint8_t>> readTerminalByte(std::FILE* f) {
  std::uint8_t byte = 0;
  for (;;) {
    ssize_t n = ::read(::fileno(f), &byte, 1);
    if (n == 1) return byte;
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return std::unexpected(Error{"read /dev/stdin: " + osErrorText(errno)});
  }
}

}  // namespace qorm2
