// Interrupt clean-up on Windows: the console control handler (which Windows runs
// on a thread of its own) removes the tracked temporary files, restores the
// console mode and ends the process with 128 + the matching POSIX signal number.
// It ends it with TerminateProcess, the counterpart of _exit: ExitProcess would
// run every DLL's detach code on this thread while the program's own thread,
// stopped wherever it was, may hold a lock that code needs (the heap's, the C
// runtime's), and the process would hang instead of ending.
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/os/process_guard.h"
#include "platform/os/win32_path.h"

namespace qorm2 {
namespace {

struct TempSlot {
  std::atomic<int> used{0};
  wchar_t path[32768] = {};
};

// One per output being written: a command writes one at a time, the watcher one
// per worker thread (at most 32).
TempSlot tempSlots[36];
std::atomic<void (*)()> terminalRestore{nullptr};
// Steps that must not be cut in two (InterruptsDeferred) under way.
std::atomic<int> deferring{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT: sig = 2; break;       // SIGINT
    case CTRL_BREAK_EVENT: sig = 21; break;  // SIGBREAK
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: sig = 1; break;  // SIGHUP
    default: return FALSE;
  }
  // This runs on a thread of its own: let a step under way end first (Windows
  // allows a console close about 5 s).
  for (int waited = 0; deferring.load() > 0 && waited < 3000; waited += 10) Sleep(10);
  for (TempSlot& slot : tempSlots) {
    if (slot.used.load() == 1) DeleteFileW(slot.path);
  }
  if (auto restore = terminalRestore.load()) restore();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + sig));
  return TRUE;
}

}  // namespace

// The C runtime keeps descriptors 0 to 2 for the standard streams even when a
// handle is missing, and the program reaches files through handles of its own.
void fillClosedStandardStreams() noexcept {}

void hardenProcess() noexcept {
  // No fault dialog that would keep a crashed process, and its memory, around
  // for Windows Error Reporting to collect.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int trackTempFile(std::intptr_t /*dir*/, const std::string& name) noexcept {
  std::wstring wide;
  try {
    wide = win32::fsPath(name);
  } catch (...) {
    return -1;
  }
  if (wide.empty() || wide.size() >= std::size(tempSlots[0].path)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(tempSlots)); ++i) {
    TempSlot& slot = tempSlots[i];
    int expected = 0;
    if (!slot.used.compare_exchange_strong(expected, 2)) continue;
    wide.copy(slot.path, wide.size());
    slot.path[wide.size()] = L'\0';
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
InterruptsDeferred::~InterruptsDeferred() { deferring.fetch_sub(1); }

struct BrokenPipeIgnored::Saved {};
BrokenPipeIgnored::BrokenPipeIgnored() noexcept = default;
BrokenPipeIgnored::~BrokenPipeIgnored() = default;

}  // namespace qorm2
