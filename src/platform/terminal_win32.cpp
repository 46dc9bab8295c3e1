/*
 * Reads a console byte by byte and can switch its echo off while a callback runs, saving the input
 * mode and code page first and putting both back afterwards.
 */
#include <io.h>
#include <windows.h>

#include "platform/terminal.h"

namespace qorm2 {

namespace {
HANDLE handleOf(std::FILE* f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); }

Error consoleError(std::string_view op) {
  return Error{std::string(op) + ": error " + std::to_string(::GetLastError())};
}
}  // namespace

bool isTerminal(std::FILE* f) {
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(f), &mode) != 0;
}

Status withTerminalNoEcho(std::FILE* f, const std::function<Status()>& body) {
  HANDLE handle = handleOf(f);
  DWORD saved = 0;
  if (!::GetConsoleMode(handle, &saved)) return std::unexpected(consoleError("GetConsoleMode"));
  // Without line input a read returns as keys arrive instead of waiting for Enter; processed input
  // leaves Ctrl+C to the system.
  DWORD mode = (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(handle, mode)) return std::unexpected(consoleError("SetConsoleMode"));
  // Typed text reaches the reader as UTF-8.
  UINT savedCodePage = ::GetConsoleCP();
  ::SetConsoleCP(CP_UTF8);
  Status result = body();
  ::SetConsoleCP(savedCodePage);
  // An error from body outranks a failed restore, which is reported only when body succeeded.
  if (!::SetConsoleMode(handle, saved) && result) return std::unexpected(consoleError("SetConsoleMode"));
  return result;
}

Result<std::optional<std::uint8_t>> readTerminalByte(std::FILE* f) {
  std::uint8_t byte = 0;
  DWORD n = 0;
  if (!::ReadFile(handleOf(f), &byte, 1, &n, nullptr)) {
    // A pipe whose writer has closed counts as end of input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::nullopt;
    return std::unexpected(consoleError("read /dev/stdin"));
  }
  if (n == 0) return std::nullopt;
  return byte;
}

}  // namespace qorm2
