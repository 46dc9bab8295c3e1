// Open directories on Windows. The folder is held open without FILE_SHARE_DELETE:
// while it is held, the system refuses to rename or remove it or any folder above
// it, so its path keeps leading to it and names are resolved under that path.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/os/directory.h"
#include "platform/os/path_rules.h"
#include "platform/os/win32_path.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

std::string Directory::pathOf(const std::string& name) const {
  return pathrules::joinPath(path(), name, pathrules::windowsStyle);
}

Result<Directory> openDirectory(const std::string& path) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The flag lets ordinary
  // files through as well, which is why the attributes are checked below.
  HANDLE h = ::CreateFileW(win32::fsPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::pathError("open", path, ::GetLastError()));
  // Takes ownership before the checks, so each early return closes h. GetLastError is read while
  // the return value is built, before that close can replace it.
  File handle(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info))
    return std::unexpected(win32::pathError("open", path, ::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(win32::pathError("open", path, ERROR_DIRECTORY));
  // The index comes in two 32-bit halves; the high one is widened before the shift, so high 1 and
  // low 5 give 0x100000005.
  const FileId id{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return Directory(std::move(handle), id);
}

// A path that cannot be queried yields an empty optional, which equals no id, so the answer is
// false.
bool pathLeadsTo(const std::string& path, const Directory& dir) { return fileIdOfPath(path) == dir.id(); }

// The string argument selects the overload from fileio.h, so this does not call itself.
Result<std::vector<DirEntry>> listDirectory(const Directory& dir) { return listDirectory(dir.path()); }

Result<FileStatus> statAt(const Directory& dir, const std::string& name) {
  return statPath(dir.pathOf(name));
}

// Passes an empty result on unchanged, so the reason for a failed query is not reported.
std::optional<FileId> fileIdAt(const Directory& dir, const std::string& name) {
  return fileIdOfPath(dir.pathOf(name));
}

bool existsAt(const Directory& dir, const std::string& name) { return pathExists(dir.pathOf(name)); }

Result<File> openForReadAt(const Directory& dir, const std::string& name) {
  return openForRead(dir.pathOf(name));
}

Result<File> createExclusiveAt(const Directory& dir, const std::string& name, unsigned mode) {
  return createExclusive(dir.pathOf(name), mode);
}

Status removeAt(const Directory& dir, const std::string& name) { return removeFile(dir.pathOf(name)); }

}  // namespace qorm2
