// Process-wide protections: no core dumps, and clean-up when an interrupt ends
// the process (temporary files removed, the terminal's mode restored).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qorm2 {

// fillClosedStandardStreams is called first thing at start-up, before anything
// is opened. A standard descriptor (0, 1 or 2) that the process was started
// without would otherwise be handed out by the first open, and a key file or an
// output would then be read as standard input or receive what is printed. Each
// closed one is filled with a descriptor that fails as a closed one does in the
// direction it is used: the null device opened for writing on 0 (a read fails
// with "bad file descriptor" instead of reading nothing) and for reading on 1
// and 2 (a write fails the same way). Descriptors that are open are left alone.
// Nothing to do on Windows, whose C runtime never hands out 0 to 2 for a file.
// It cannot fail: a descriptor that cannot be filled stays closed.
void fillClosedStandardStreams() noexcept;

// hardenProcess is called once at start-up. On Linux it makes the process
// non-dumpable and sets its core-file limit to 0, so that no key or plaintext
// reaches a core file; on every system it installs the interrupt handling
// below. SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU and SIGPIPE (Ctrl+C,
// Ctrl+Break and a console close on Windows) then remove the tracked temporary
// files, restore the terminal and end the process with status 128 + the signal
// number. A signal the process inherited as ignored stays ignored. SIGXFSZ is
// ignored, so that a write past the file-size limit fails with "file too
// large" like any other write error. It cannot fail.
void hardenProcess() noexcept;

// trackTempFile records a temporary file for the interrupt handler: on POSIX
// the name inside the open directory `dir`, on Windows (dir unused) the full
// path. It returns a slot for untrackTempFile, or -1 when every slot is taken
// (the file is then only removed by its owner).
int trackTempFile(std::intptr_t dir, const std::string& name) noexcept;
void untrackTempFile(int slot) noexcept;

// setInterruptRestore installs the function the interrupt handler calls to put
// the terminal back (nullptr removes it). It must be async-signal-safe.
void setInterruptRestore(void (*restore)()) noexcept;

// InterruptsDeferred: while one lives (in any thread), an interrupt that would
// end the process is held and takes effect when the last one ends, for a short
// step whose halves must not be separated (a file moved aside, checked, then
// deleted or put back). On Windows the console handler waits for it, up to 3 s.
class InterruptsDeferred {
 public:
  InterruptsDeferred() noexcept;
  ~InterruptsDeferred();
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;
};

// BrokenPipeIgnored: while it lives, a write to a pipe whose reader is gone
// fails with "broken pipe" instead of ending the process with SIGPIPE, for a
// command that must finish its work cleanly when its output closes; the
// signal's previous handling comes back with its end. Nothing to do on
// Windows, where such a write only fails.
class BrokenPipeIgnored {
 public:
  BrokenPipeIgnored() noexcept;
  ~BrokenPipeIgnored();
  BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
  BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace qorm2
