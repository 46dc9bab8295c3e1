// A pseudo-terminal for a child's output, and draining what it wrote.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace qorm2::test {

struct Pty {
  int master = -1;  // read what the child shows here
  int slave = -1;   // the child's terminal
};

// openPty opens a pseudo-terminal pair; both ends are -1 on failure.
inline Pty openPty() {
  Pty pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) return {};
  pty.slave = ::open(::ptsname(pty.master), O_RDWR | O_NOCTTY);
  if (pty.slave < 0) {
    ::close(pty.master);
    return {};
  }
  return pty;
}

// drain reads fd until its end (on a pty's master: once every slave descriptor
// is closed) and closes it.
inline std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace qorm2::test
