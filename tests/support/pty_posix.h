// A pseudo-terminal for a child's output, and draining what it wrote; a program
// started at a terminal of its own, as a shell starts it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// TerminalChild is a program started the way a shell starts it at a terminal: a
// pseudo-terminal is its controlling terminal and all three standard streams, so
// Ctrl+C typed there reaches it as SIGINT. `shown` collects what it showed.
struct TerminalChild {
  pid_t pid = -1;
  int master = -1;  // what the user types goes in, what the program shows comes out
  int slave = -1;   // kept open to read the terminal's mode, and so the master never sees a hang-up
  std::string shown;

  TerminalChild() = default;
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;
  ~TerminalChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }

  bool echoOff() const {
    termios mode{};
    return ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
  }
  // readShown adds what the program has shown so far to `shown`.
  void readShown() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
  }
  // waitForPrompt waits (at most 20 s) until `prompt` has been shown since
  // `from` and echo is off, the program then reading what is typed.
  bool waitForPrompt(std::string_view prompt, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      readShown();
      if (shown.find(prompt, from) != std::string::npos && echoOff()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void type(std::string_view text) const {
    if (::write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  }
  // finish waits (at most 20 s, then SIGKILL) for the program to end, collects
  // the rest of what it showed and returns its wait status.
  int finish() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      readShown();
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    readShown();
    return status;
  }
};

// startOnTerminal starts argv (argv[0] a path) as a TerminalChild; pid is -1 on failure.
inline void startOnTerminal(TerminalChild& child, const std::vector<std::string>& argv) {
  Pty pty = openPty();
  if (pty.master < 0) return;
  child.master = pty.master;
  child.slave = pty.slave;
  ::fcntl(child.master, F_SETFL, ::fcntl(child.master, F_GETFL) | O_NONBLOCK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  child.pid = ::fork();
  if (child.pid != 0) return;
  ::setsid();
  ::ioctl(pty.slave, TIOCSCTTY, 0);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(pty.slave, fd);
  ::close(pty.master);
  ::close(pty.slave);
  ::execv(args[0], args.data());
  ::_exit(121);
}

}  // namespace qorm2::test
