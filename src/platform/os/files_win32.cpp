// Crash-safe replacement of whole files on Windows, through the wide-character
// API so that every path is taken as UTF-8 and reaches Windows as UTF-16.
#include <windows.h>

#include <array>
#include <cctype>
#include <string>

#include "platform/crypto/random.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/path_rules.h"
#include "platform/os/win32_text.h"

namespace qorm2 {
namespace {

using pathrules::windowsStyle;

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) noexcept : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  HANDLE get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// isDeviceName tells the reserved names that reach a device rather than a file
// (CON, NUL, COM1, CONOUT$, ...) and paths in the device namespace (\\.\...).
bool isDeviceName(const std::string& path) {
  if (path.size() >= 4 && pathrules::isSeparator(path[0], windowsStyle) &&
      pathrules::isSeparator(path[1], windowsStyle) && path[2] == '.' &&
      pathrules::isSeparator(path[3], windowsStyle)) {
    return true;
  }
  std::string name = pathrules::baseName(path, windowsStyle);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::array<const char*, 6> fixed = {"CON", "NUL", "PRN", "AUX", "CONIN$", "CONOUT$"};
  for (const char* f : fixed) {
    if (name == f) return true;
  }
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
         name[3] <= '9';
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

struct Destination {
  std::string path;  // links resolved when the destination exists
  bool inPlace = false;
  bool exists = false;
};

// resolveDestination opens an existing destination (following links) to learn what
// it is: devices, pipes, consoles, directories and our own standard streams are
// written in place; a regular file is replaced at its final, link-free path.
Destination resolveDestination(const std::string& path) {
  Destination dest{path, false, false};
  if (isDeviceName(path)) {
    dest.inPlace = dest.exists = true;
    return dest;
  }
  Handle h(CreateFileW(win32::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return dest;  // missing (or unreadable): creating it reports the reason
  dest.exists = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    dest.inPlace = true;
    return dest;
  }
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE stdHandle = GetStdHandle(which);
    BY_HANDLE_FILE_INFORMATION stdInfo{};
    if (stdHandle != nullptr && stdHandle != INVALID_HANDLE_VALUE &&
        GetFileType(stdHandle) == FILE_TYPE_DISK && GetFileInformationByHandle(stdHandle, &stdInfo) &&
        sameFile(info, stdInfo)) {
      dest.inPlace = true;
      return dest;
    }
  }
  wchar_t buffer[32768];
  DWORD n = GetFinalPathNameByHandleW(h.get(), buffer, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < 32768) dest.path = win32::narrow(std::wstring_view(buffer, n));
  return dest;
}

Status writeInPlace(const std::string& target, const std::string& shownPath, ByteView data) {
  HANDLE h = CreateFileW(win32::widen(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::pathError("open", shownPath, GetLastError()));
  File file(reinterpret_cast<std::intptr_t>(h), shownPath);
  if (GetFileType(h) == FILE_TYPE_DISK && !SetEndOfFile(h)) {
    return std::unexpected(win32::pathError("truncate", shownPath, GetLastError()));
  }
  if (auto s = writeAll(file, data); !s) return s;
  return closeFile(file);
}

std::string randomSuffix() {
  std::uint8_t bytes[8] = {};
  if (!randomFill(bytes)) {
    // A predictable name is still safe: the file is created exclusively and another is tried.
    static unsigned counter = 0;
    unsigned long long v = GetCurrentProcessId() * 1000003ULL + GetTickCount64() + ++counter;
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

Status writeFileAtomic(const std::string& path, ByteView data, unsigned mode) {
  const Destination dest = resolveDestination(path);
  if (dest.inPlace) return writeInPlace(dest.path, path, data);

  const std::string dir = pathrules::dirName(dest.path, windowsStyle);
  const std::string name = pathrules::baseName(dest.path, windowsStyle).substr(0, 200);
  std::string tempPath;
  std::wstring tempWide;
  HANDLE temp = INVALID_HANDLE_VALUE;
  DWORD createErr = 0;
  for (int attempt = 0; attempt < 16 && temp == INVALID_HANDLE_VALUE; ++attempt) {
    tempPath = dir + "\\." + name + "." + randomSuffix();
    tempWide = win32::widen(tempPath);
    // CREATE_NEW never opens anything that already exists, a link included.
    temp =
        CreateFileW(tempWide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    createErr = temp == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (temp == INVALID_HANDLE_VALUE && createErr != ERROR_FILE_EXISTS && createErr != ERROR_ALREADY_EXISTS)
      break;
  }
  if (temp == INVALID_HANDLE_VALUE) {
    // A folder that takes no new file can still hold a writable file.
    if (dest.exists && (createErr == ERROR_ACCESS_DENIED || createErr == ERROR_WRITE_PROTECT)) {
      return writeInPlace(dest.path, path, data);
    }
    return std::unexpected(win32::pathError("open", path, createErr));
  }

  File file(reinterpret_cast<std::intptr_t>(temp), path);
  auto failWith = [&](Error error) -> Status {
    (void)closeFile(file);
    DeleteFileW(tempWide.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto s = writeAll(file, data); !s) return failWith(s.error());
  if (auto s = syncFile(file); !s) return failWith(s.error());
  if (auto s = closeFile(file); !s) return failWith(s.error());
  if (!MoveFileExW(tempWide.c_str(), win32::widen(dest.path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    return failWith(Error{"rename " + tempPath + " " + path + ": " + win32::systemMessage(err)});
  }
  // Windows has no permission bits; a mode without the owner's write bit means read-only.
  if ((mode & 0200) == 0) SetFileAttributesW(win32::widen(dest.path).c_str(), FILE_ATTRIBUTE_READONLY);
  return {};
}

Status makeDirectories(const std::string& path, unsigned /*mode: Windows folders inherit their ACL*/) {
  auto isDirectory = [](const std::string& p) {
    DWORD attrs = GetFileAttributesW(win32::widen(p).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  if (isDirectory(path)) return {};
  const std::size_t volLen = pathrules::volumeLength(path, windowsStyle);
  std::size_t end = volLen;
  while (end < path.size()) {
    std::size_t next = end + 1;
    while (next < path.size() && !pathrules::isSeparator(path[next], windowsStyle)) ++next;
    end = next;
    std::string prefix = path.substr(0, end);
    if (prefix.size() <= volLen || pathrules::isSeparator(prefix.back(), windowsStyle)) continue;
    if (CreateDirectoryW(win32::widen(prefix).c_str(), nullptr)) continue;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDirectory(prefix)) continue;
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
      return fail("mkdir " + prefix + ": not a directory");
    return std::unexpected(win32::pathError("mkdir", prefix, err));
  }
  return {};
}

std::string baseName(const std::string& path) { return pathrules::baseName(path, windowsStyle); }

std::string joinPath(const std::string& a, const std::string& b) {
  return pathrules::joinPath(a, b, windowsStyle);
}

}  // namespace qorm2
