// Directories and path names on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/os/directory.h"
#include "platform/os/files.h"
#include "platform/os/path_rules.h"
#include "platform/os_error.h"

namespace qorm2 {

using pathrules::posixStyle;

Status makeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, ENOTDIR));
  }
  // Create each missing ancestor in turn, from the top down.
  std::size_t end = 0;
  while (end < path.size()) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode & 07777)) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(pathError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Status checkPrivateDirectory(const Directory& dir) {
  const std::string& path = dir.path();
  struct stat st {};
  if (::fstat(static_cast<int>(dir.handle()), &st) != 0)
    return std::unexpected(pathError("stat", path, errno));
  if (st.st_uid != ::geteuid())
    return fail("refusing to use output directory " + path + ": owned by another user");
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail("refusing to use output directory " + path + ": writable by every user");
  // The same for a group: any member could delete or replace sealed outputs,
  // or plant names that keep files from ever being sealed.
  if ((st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail("refusing to use output directory " + path + ": writable by its group");
  return {};
}

std::string baseName(const std::string& path) { return pathrules::baseName(path, posixStyle); }

std::string joinPath(const std::string& a, const std::string& b) {
  return pathrules::joinPath(a, b, posixStyle);
}

}  // namespace qorm2
