#include <termios.h>
#include <unistd.h>

#include <cerrno>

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
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    int err = errno;
    ::tcsetattr(fd, TCSANOW, &saved);
    setInterruptRestore(nullptr);
    return std::unexpected(terminalError("tcsetattr", err));
  }
  Status result = body();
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
