// Directories and path names on Windows, through the wide-character
// API so that every path is taken as UTF-8 and reaches Windows as UTF-16
// (in its extended-length form, so of any length).
#include <windows.h>

#include <array>
#include <cctype>
#include <string>

#include "platform/os/files.h"
#include "platform/os/path_rules.h"
#include "platform/os/win32_path.h"
#include "platform/os/win32_security.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

using pathrules::windowsStyle;

Status makeDirectories(const std::string& path, unsigned mode) {
  auto isDirectory = [](const std::string& p) {
    DWORD attrs = GetFileAttributesW(win32::fsPath(p).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  if (isDirectory(path)) return {};
  // Each folder made here is the user's alone (for 0700) from the moment it exists;
  // the folders already there are left as they are.
  auto security = win32::CreationSecurity::forDirectory(mode);
  if (!security) return std::unexpected(wrap("mkdir " + path, security.error()));
  SECURITY_ATTRIBUTES attributes = security->attributes();
  const std::size_t volLen = pathrules::volumeLength(path, windowsStyle);
  std::size_t end = volLen;
  while (end < path.size()) {
    std::size_t next = end + 1;
    while (next < path.size() && !pathrules::isSeparator(path[next], windowsStyle)) ++next;
    end = next;
    std::string prefix = path.substr(0, end);
    if (prefix.size() <= volLen || pathrules::isSeparator(prefix.back(), windowsStyle)) continue;
    if (CreateDirectoryW(win32::fsPath(prefix).c_str(), &attributes)) continue;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDirectory(prefix)) continue;
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
      return fail("mkdir " + prefix + ": not a directory");
    return std::unexpected(win32::pathError("mkdir", prefix, err));
  }
  return {};
}

Status checkPrivateDirectory(const Directory&) { return {}; }

std::string baseName(const std::string& path) { return pathrules::baseName(path, windowsStyle); }

std::string joinPath(const std::string& a, const std::string& b) {
  return pathrules::joinPath(a, b, windowsStyle);
}

}  // namespace qorm2
