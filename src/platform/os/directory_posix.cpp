// Open directories on POSIX systems: every call works relative to the descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/directory.h"
#include "platform/os/path_rules.h"
#include "platform/os_error.h"

namespace qorm2 {
namespace {

int fdOf(const Directory& dir) { return static_cast<int>(dir.handle()); }

// An inode number is unique only within its device, so both are needed to tell two files apart.
FileId idOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::string Directory::pathOf(const std::string& name) const {
  return pathrules::joinPath(path(), name, pathrules::posixStyle);
}

Result<Directory> openDirectory(const std::string& path) {
  int fd;
  do {
    // A signal can interrupt the open, so EINTR retries. O_DIRECTORY makes the kernel refuse
    // anything else with ENOTDIR, leaving no gap between a check and the open.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
#ifdef O_PATH
  // A folder that may be written but not listed is still one to work in.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  // handle owns fd from here on, so a failing fstat closes it on return.
  File handle(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("open", path, errno));
  return Directory(std::move(handle), idOf(st));
}

bool pathLeadsTo(const std::string& path, const Directory& dir) {
  struct stat st {};
  // While dir is held open its inode cannot be reused, so a folder put in its place has another id
  // even if the old one was deleted.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && idOf(st) == dir.id();
}

Result<std::vector<DirEntry>> listDirectory(const Directory& dir) {
  // A descriptor of its own, whose position starts at the beginning; closedir closes it.
  const int fd = ::openat(fdOf(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder opened through the O_PATH fallback serves for lookups by name but fails here, because
  // reading entries still needs read permission.
  if (fd < 0) return std::unexpected(pathError("open", dir.path(), errno));
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first, since close may overwrite errno. A failed fdopendir has not taken over fd, so
    // it is closed by hand.
    const int err = errno;
    ::close(fd);
    return std::unexpected(pathError("open", dir.path(), err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared every round because the work between two calls may set it.
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(listing);
      if (err != 0) return std::unexpected(pathError("readdirent", dir.path(), err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // d_type describes the entry itself, so a symbolic link to a directory gets false.
    entries.push_back(DirEntry{std::string(name), entry->d_type == DT_DIR});
  }
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

Result<FileStatus> statAt(const Directory& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(fdOf(dir), name.c_str(), &st, 0) != 0)
    return std::unexpected(pathError("stat", dir.pathOf(name), errno));
  // Kind stays Other for what is neither a file nor a directory, such as a FIFO, socket or device.
  FileStatus status;
  if (S_ISREG(st.st_mode)) {
    status.Kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.Kind = FileKind::Directory;
  }
  status.Size = static_cast<std::int64_t>(st.st_size);
  // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give 2000000005.
  status.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return status;
}

std::optional<FileId> fileIdAt(const Directory& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(fdOf(dir), name.c_str(), &st, 0) != 0) return std::nullopt;
  return idOf(st);
}

bool existsAt(const Directory& dir, const std::string& name) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a dangling link would count as nothing there.
  return ::fstatat(fdOf(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<File> openForReadAt(const Directory& dir, const std::string& name) {
  int fd;
  do {
    // With O_NOFOLLOW a link at name fails with ELOOP. O_NOCTTY keeps a terminal opened here from
    // becoming the process's controlling terminal.
    fd = ::openat(fdOf(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", dir.pathOf(name), errno));
  return File(fd, dir.pathOf(name));
}

Result<File> createExclusiveAt(const Directory& dir, const std::string& name, unsigned mode) {
  int fd;
  do {
    // O_EXCL makes the check and the creation one step, so of two processes creating the same name
    // only one succeeds. The process's umask still clears bits from mode.
    fd = ::openat(fdOf(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", dir.pathOf(name), errno));
  return File(fd, dir.pathOf(name));
}

Status removeAt(const Directory& dir, const std::string& name) {
  // Flags of 0 mean plain unlink: a link is removed rather than its target, and a directory is
  // refused.
  if (::unlinkat(fdOf(dir), name.c_str(), 0) != 0)
    return std::unexpected(pathError("remove", dir.pathOf(name), errno));
  return {};
}

}  // namespace qorm2
