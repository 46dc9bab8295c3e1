// The console on Windows. Typed text is read as UTF-16 with ReadConsoleW and handed out
// as UTF-8 bytes one at a time: reading bytes with ReadFile would depend on the console's
// input code page, and code page 65001 drops non-ASCII input on older consoles.
#include <io.h>
#include <windows.h>

#include <deque>

#include "platform/os/process_guard.h"
#include "platform/os/terminal.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

namespace {
HANDLE handleOf(std::FILE* f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); }

// The mode to put back if Ctrl+C or a close ends the process while echo is off,
// and where the prompt's line is ended then.
HANDLE interruptedHandle = nullptr;
DWORD interruptedMode = 0;
HANDLE interruptedLineEnd = nullptr;

void restoreInterruptedConsole() {
  if (interruptedHandle != nullptr) ::SetConsoleMode(interruptedHandle, interruptedMode);
  DWORD written = 0;
  if (interruptedLineEnd != nullptr) ::WriteFile(interruptedLineEnd, "\n", 1, &written, nullptr);
}

Error consoleError(std::string_view op) {
  return Error{std::string(op) + ": " + win32::systemMessage(::GetLastError())};
}

// Bytes of a character already read from the console but not yet handed out. One
// program thread reads the console, so one queue is enough.
std::deque<std::uint8_t>& pendingBytes() {
  static std::deque<std::uint8_t> pending;
  return pending;
}

// readConsoleUnit reads one UTF-16 unit; false at the end of input (Ctrl+Z arrives as
// a character and is kept, like any other byte).
Result<bool> readConsoleUnit(HANDLE h, wchar_t& unit) {
  DWORD n = 0;
  if (!::ReadConsoleW(h, &unit, 1, &n, nullptr)) return std::unexpected(consoleError("read console"));
  return n == 1;
}
}  // namespace

bool isTerminal(std::FILE* f) {
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(f), &mode) != 0;
}

Status withTerminalNoEcho(std::FILE* f, std::FILE* lineEnd, const std::function<Status()>& body) {
  HANDLE handle = handleOf(f);
  DWORD saved = 0;
  if (!::GetConsoleMode(handle, &saved)) return std::unexpected(consoleError("GetConsoleMode"));
  DWORD mode = (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
  interruptedHandle = handle;
  interruptedMode = saved;
  interruptedLineEnd = lineEnd != nullptr ? handleOf(lineEnd) : nullptr;
  setInterruptRestore(restoreInterruptedConsole);
  if (!::SetConsoleMode(handle, mode)) {
    setInterruptRestore(nullptr);
    return std::unexpected(consoleError("SetConsoleMode"));
  }
  pendingBytes().clear();
  Status result = body();
  pendingBytes().clear();
  const BOOL restored = ::SetConsoleMode(handle, saved);
  setInterruptRestore(nullptr);
  if (!restored && result) return std::unexpected(consoleError("SetConsoleMode"));
  return result;
}

Result<std::optional<std::uint8_t>> readTerminalByte(std::FILE* f) {
  std::deque<std::uint8_t>& pending = pendingBytes();
  if (pending.empty()) {
    HANDLE h = handleOf(f);
    wchar_t units[2] = {};
    auto got = readConsoleUnit(h, units[0]);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;
    std::size_t count = 1;
    if (units[0] >= 0xD800 && units[0] <= 0xDBFF) {  // a high surrogate: its partner follows
      auto low = readConsoleUnit(h, units[1]);
      if (!low) return std::unexpected(low.error());
      if (*low) count = 2;
    }
    const std::string utf8 = win32::narrow(std::wstring_view(units, count));
    if (utf8.empty()) return std::nullopt;
    pending.assign(utf8.begin(), utf8.end());
  }
  const std::uint8_t byte = pending.front();
  pending.pop_front();
  return byte;
}

}  // namespace qorm2
