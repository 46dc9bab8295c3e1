// Interrupt clean-up for POSIX systems. The handler touches only what was
// prepared before: fixed slots of directory descriptors and names, and a
// restore function; it calls unlinkat, the restore function and _exit.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/os/process_guard.h"

namespace qorm2 {
namespace {

struct TempSlot {
  std::atomic<int> used{0};
  int dir = -1;
  char name[256] = {};
};

// A command writes one output at a time, except the watcher: one per worker
// thread (at most 32), and on a share a claim file beside each. A few slots
// leave room to spare.
TempSlot tempSlots[72];
std::atomic<void (*)()> terminalRestore{nullptr};
// Steps that must not be cut in two (InterruptsDeferred) under way, and the
// first signal that came during one of them.
std::atomic<int> deferring{0};
std::atomic<int> pendingSignal{0};

[[noreturn]] void endProcess(int sig) {
  for (TempSlot& slot : tempSlots) {
    if (slot.used.load() != 0) ::unlinkat(slot.dir, slot.name, 0);
  }
  if (auto restore = terminalRestore.load()) restore();
  ::_exit(128 + sig);
}

void onInterrupt(int sig) {
  if (deferring.load() > 0) {
    int none = 0;
    pendingSignal.compare_exchange_strong(none, sig);
    return;
  }
  endProcess(sig);
}

// nullOpenedAgainst opens the null device in the direction opposite to fd's
// (write-only for 0, read-only for 1 and 2), or, without a /dev, the end of a
// new pipe that fails the same way; returns -1 when neither can be had.
int nullOpenedAgainst(int fd) {
  const int opened = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
  if (opened >= 0) return opened;
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  // A pipe's write end cannot be read, its read end cannot be written.
  const int keep = fd == 0 ? ends[1] : ends[0];
  ::close(fd == 0 ? ends[0] : ends[1]);
  return keep;
}

}  // namespace

void fillClosedStandardStreams() noexcept {
  // In order from 0: while a lower one is closed, a new descriptor would take its number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int filler = nullOpenedAgainst(fd);
    if (filler < 0 || filler == fd) continue;
    ::dup2(filler, fd);
    ::close(filler);
  }
}

void hardenProcess() noexcept {
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // Every signal whose default would end the process with a temporary file or
  // a silent terminal left behind: the keyboard's (INT, QUIT), a stop from
  // outside (TERM, HUP), a CPU-time limit (XCPU) and a reader gone from a pipe
  // (PIPE: the status the shell expects, 141, but nothing left over).
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU, SIGPIPE}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup and friends
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigfillset(&action.sa_mask);  // one handler run at a time, never interrupted by the others
    action.sa_flags = SA_RESTART;  // a deferred signal returns to calls that must not fail for it
    ::sigaction(sig, &action, nullptr);
  }
  // A file-size limit ("ulimit -f") then fails the write with "file too large",
  // which removes the temporary file like any other write error.
  ::signal(SIGXFSZ, SIG_IGN);
}

int trackTempFile(std::intptr_t dir, const std::string& name) noexcept {
  if (name.size() >= sizeof(TempSlot::name)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(tempSlots)); ++i) {
    TempSlot& slot = tempSlots[i];
    int expected = 0;
    // 2 marks a slot being filled: the handler only reads slots marked 1.
    if (!slot.used.compare_exchange_strong(expected, 2)) continue;
    slot.dir = static_cast<int>(dir);
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.used.store(1);
    return i;
  }
  return -1;
}

void untrackTempFile(int slot) noexcept {
  if (slot >= 0 && slot < static_cast<int>(std::size(tempSlots))) tempSlots[slot].used.store(0);
}

void setInterruptRestore(void (*restore)()) noexcept { terminalRestore.store(restore); }

InterruptsDeferred::InterruptsDeferred() noexcept { deferring.fetch_add(1); }

InterruptsDeferred::~InterruptsDeferred() {
  if (deferring.fetch_sub(1) == 1) {
    if (const int sig = pendingSignal.load()) endProcess(sig);
  }
}

struct BrokenPipeIgnored::Saved {
  struct sigaction action {};
};

BrokenPipeIgnored::BrokenPipeIgnored() noexcept : saved_(new (std::nothrow) Saved) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, saved_ ? &saved_->action : nullptr);
}

BrokenPipeIgnored::~BrokenPipeIgnored() {
  if (saved_) ::sigaction(SIGPIPE, &saved_->action, nullptr);
}

}  // namespace qorm2
