#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/terminal.h"
#include "platform/os_error.h"

namespace qorm2 {

namespace {
Error terminalError(std::string_view op, int err) { return Error{std::string(op) + ": " + osErrorText(err)}; }
}  // namespace

bool isTerminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

Status withTerminalNoEcho(std::FILE* f, const std::function<Status()>& body) {
  const int fd = ::fileno(f);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(terminalError("tcgetattr", errno));
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  // Without line editing the driver would still turn Enter (CR) into LF, which
  // the reader ignores; keep CR as CR so it ends the line.
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int err = errno;
    ::tcsetattr(fd, TCSANOW, &saved);
    return std::unexpected(terminalError("tcsetattr", err));
  }
  Status result = body();
  if (::tcsetattr(fd, TCSANOW, &saved) != 0 && result)
    return std::unexpected(terminalError("tcsetattr", errno));
  return result;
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
