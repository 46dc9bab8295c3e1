// A console takes UTF-16 through WriteConsoleW; bytes written to it would be read in the
// console's code page and non-ASCII text would come out garbled.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/os/console.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

void writeStreamText(std::FILE* f, std::string_view text) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR || !::GetConsoleMode(h, &mode)) {
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) noteStreamWriteError(f, errno);
    return;
  }
  // Whatever f still buffers goes first, so the order on the screen stays the order written.
  std::fflush(f);
  // Bytes that are not UTF-8 show as U+FFFD.
  const std::wstring wide = win32::widen(text);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
    if (!::WriteConsoleW(h, wide.data() + done, want, &n, nullptr) || n == 0) return;
    done += n;
  }
}

}  // namespace qorm2
