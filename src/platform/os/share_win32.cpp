// Network file systems on Windows: a remote drive or a UNC path.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

#include "platform/os/process_guard.h"
#include "platform/os/share.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

using win32::pathError;
using win32::widen;

Result<FileSystemInfo> fileSystemOf(const Directory& dir) {
  const std::string& path = dir.path();
  const std::wstring wide = widen(path);
  // Room for the path itself plus a margin: a path of 10 characters gets 10 + 260 + 2 = 272. The
  // buffer starts zeroed and holds more than three characters, so the prefix test below stays in
  // range.
  std::vector<wchar_t> root(wide.size() + MAX_PATH + 2);
  if (!::GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())))
    return std::unexpected(pathError("statfs", path, ::GetLastError()));
  // GetVolumePathNameW can succeed for a path that does not exist, so this query is what turns a
  // missing directory into an error.
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
    return std::unexpected(pathError("statfs", path, ::GetLastError()));
  const bool unc = root[0] == L'\\' && root[1] == L'\\' && root[2] != L'?' && root[2] != L'.';
  if (unc || ::GetDriveTypeW(root.data()) == DRIVE_REMOTE) return FileSystemInfo{true, "smb"};
  return FileSystemInfo{false, "local"};
}

Result<FileStatus> freshStatusOf(File& file) {
  // The redirector fills a new handle's information from the server's answer
  // to the open.
  return fileStatusOf(file);
}

bool nameIsGone(const Directory& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = ::GetLastError();
  // Other errors, such as access denied, say nothing about absence and give false.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

Status renameNoReplace(const Directory& dir, const std::string& fromName, const std::string& toName) {
  const std::string from = dir.pathOf(fromName), to = dir.pathOf(toName);
  // With no flags the move fails when the target exists, and it is not turned into a copy to
  // another volume.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) {
    const DWORD err = ::GetLastError();
    // Both codes for a taken name are reported with the one text of ERROR_FILE_EXISTS.
    return std::unexpected(
        Error{"rename " + from + " " + to + ": " +
              win32::systemMessage(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : err)});
  }
  return {};
}

Status renameFile(const Directory& dir, const std::string& fromName, const std::string& toName) {
  const std::string from = dir.pathOf(fromName), to = dir.pathOf(toName);
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(
        Error{"rename " + from + " " + to + ": " + win32::systemMessage(::GetLastError())});
  return {};
}

Status restampFile(const Directory& dir, const std::string& name, std::uint8_t firstByte) {
  const std::string path = dir.pathOf(name);
  // OPEN_EXISTING never creates or truncates, and the full sharing mode lets other programs keep
  // the file open meanwhile.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, ::GetLastError()));
  DWORD wrote = 0;
  // A new handle's position is 0, so this overwrites the first byte.
  const BOOL ok = ::WriteFile(h, &firstByte, 1, &wrote, nullptr);
  // A call that succeeds but writes nothing leaves no error code, so ERROR_WRITE_FAULT is used.
  const DWORD writeErr = ok && wrote == 1 ? 0 : (ok ? ERROR_WRITE_FAULT : ::GetLastError());
  const DWORD closeErr = ::CloseHandle(h) ? 0 : ::GetLastError();
  if (writeErr != 0) return std::unexpected(pathError("write", path, writeErr));
  if (closeErr != 0) return std::unexpected(pathError("close", path, closeErr));
  return {};
}

RemoveOnInterrupt::RemoveOnInterrupt(const Directory& dir, const std::string& name) {
  // Listed by full path, with 0 in place of a directory descriptor; dir_ stays -1 and the
  // destructor has only the slot to release.
  slot_ = trackTempFile(0, dir.pathOf(name));
}

RemoveOnInterrupt::~RemoveOnInterrupt() { untrackTempFile(slot_); }

}  // namespace qorm2
