/*
 * Carries out file work on POSIX descriptors, from opening and reading to locking, syncing and
 * listing. Each opener wraps its descriptor in a File, which owns it until closeFile, the
 * destructor or a move takes it away. Failures come back as errors that name the path, or as an
 * enum or bool where the caller only needs an answer. readFill shares the ended_ flag of the File
 * between calls, so a stream that has reported its end is not read again; readAt uses neither that
 * flag nor the file position.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/os/directory.h"
#include "platform/os/fileio.h"
#include "platform/os/path_rules.h"
#include "platform/os_error.h"

namespace qorm2 {
namespace {

int fdOf(const File& file) { return static_cast<int>(file.handle()); }

// O_CLOEXEC goes into the open itself, so a child started by another thread cannot inherit the
// descriptor in between. mode counts only with O_CREAT, and the umask still trims it: 0666 under
// umask 022 creates 0644.
Result<File> openWith(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  return File(fd, path);
}

// Anything that is neither a regular file nor a directory keeps the Kind a new FileStatus starts
// with.
FileStatus statusOf(const struct stat& st) {
  FileStatus status;
  if (S_ISREG(st.st_mode)) {
    status.Kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.Kind = FileKind::Directory;
  }
  status.Size = static_cast<std::int64_t>(st.st_size);
  // The seconds are widened before the multiplication, so a narrow time_t cannot overflow: 2 s and
  // 5 ns give 2000000005.
  status.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return status;
}

}  // namespace

// The source is left with invalidHandle, so its destructor closes nothing; ended_ travels with the
// descriptor it describes.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, invalidHandle)),
      path_(std::move(other.path_)),
      ended_(std::exchange(other.ended_, false)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    if (isOpen()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, invalidHandle);
    path_ = std::move(other.path_);
    ended_ = std::exchange(other.ended_, false);
  }
  return *this;
}

// A destructor cannot report a failed close; code that must know calls closeFile first.
File::~File() {
  if (isOpen()) ::close(static_cast<int>(handle_));
}

Result<File> openForRead(const std::string& path) { return openWith(path, O_RDONLY, 0); }

Result<File> openInput(const std::string& path) {
  if (path != standardStreamPath) return openForRead(path);
  const std::string shown = "standard input";
  const int flags = ::fcntl(0, F_GETFL);
  // A closed descriptor 0 fails F_GETFL, and one open only for writing could not be read; both are
  // reported here instead of at the first read.
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return std::unexpected(pathError("open", shown, EBADF));
  // The File closes what it holds, so it gets a duplicate and descriptor 0 stays open. The minimum
  // of 3 keeps the duplicate out of slots 0 to 2 even if one of them is free.
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(pathError("open", shown, errno));
  return File(fd, shown);
}

Result<File> openInboxFile(const Directory& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  const int dirFd = static_cast<int>(dir.handle());
  struct stat dirSt {};
  struct stat st {};
  // Both lookups go through the open directory, so renaming or replacing the folder's path cannot
  // change which folder is searched. The entry itself is examined, not a link's target.
  if (::fstat(dirFd, &dirSt) != 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(pathError("open", path, errno));
  // Non-blocking, so that opening a FIFO never waits for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!S_ISLNK(st.st_mode)) {
    // If a link takes the name's place after the check above, the open fails instead of following
    // it.
    flags |= O_NOFOLLOW;
  } else if (st.st_uid != ::geteuid() && st.st_uid != dirSt.st_uid) {
    // A link is followed only when it belongs to the effective user or to the owner of the folder.
    return std::unexpected(Error{"refusing to follow symlink " + path + ": owned by another user"});
  }
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  // From here the File owns fd, so the early returns below close it.
  File file(fd, path);
  // This queries the opened descriptor, not the name, so the type check applies to the very object
  // that will be read, a link's target included.
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{"open " + path + ": not a regular file"});
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Asks for a read lease, which the kernel grants on a read-only descriptor only while nobody has
// the file open for writing, and gives it back at once. The answer holds for that moment only.
WriterCheck checkForWriters(File& file) {
#ifdef F_SETLEASE
  // The kernel sends SIGIO to a lease holder when a writer opens the file, and
  // SIGIO ends a process by default. The lease lives only between the two calls
  // below, but a writer may come just then: with the signal ignored it waits
  // for the release, a few microseconds.
  static const bool quietBreaks = [] {
    struct sigaction old {};
    // Only the default action is replaced; a handler the process has installed stays. With
    // SA_SIGINFO set, sa_handler is not the member in use, so the flag is tested first.
    if (::sigaction(SIGIO, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGIO, &ignore, nullptr);
    }
    return true;
  }();
  (void)quietBreaks;
  const int fd = fdOf(file);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return WriterCheck::NoWriter;
  }
  // EAGAIN: a descriptor open for writing, or a writer's open breaking a lease
  // right now. Anything else (EACCES, EINVAL, ENOLCK) says nothing about writers.
  return errno == EAGAIN ? WriterCheck::WriterOpen : WriterCheck::Unknown;
#else
  (void)file;
  return WriterCheck::Unknown;
#endif
}

// The lock is advisory and belongs to the open file, so it ends when the last descriptor for that
// open is closed. LOCK_NB makes a held lock return at once.
FileLock tryLockFile(File& file) {
  int rc;
  do {
    rc = ::flock(fdOf(file), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLock::Locked;
  return errno == EWOULDBLOCK ? FileLock::HeldByOther : FileLock::Unsupported;
}

Result<File> createExclusive(const std::string& path, unsigned mode) {
  // O_EXCL refuses an existing name, a symbolic link included, so nothing
  // placed there beforehand can redirect the write.
  return openWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

// Repeats short reads until out is full or the input ends, so a result below out.size() means the
// end. A pipe yielding 4096 bytes at a time fills 10000 bytes in three reads.
Result<std::size_t> readFill(File& file, MutableByteView out) {
  std::size_t filled = 0;
  while (filled < out.size() && !file.ended_) {
    std::size_t want = std::min<std::size_t>(out.size() - filled, 1u << 30);
    ssize_t n = ::read(fdOf(file), out.data() + filled, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", file.path(), errno));
    }
    if (n == 0) {
      // Remembered because a terminal can deliver more data after an end-of-file; later calls
      // return 0 without reading.
      file.ended_ = true;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// pread takes its own offset, so the file position stays put. After 40 bytes from offset 100 the
// next round reads at 140. The file must be seekable; a pipe fails.
Result<std::size_t> readAt(File& file, std::uint64_t offset, MutableByteView out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::size_t want = std::min<std::size_t>(out.size() - filled, 1u << 30);
    ssize_t n = ::pread(fdOf(file), out.data() + filled, want, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", file.path(), errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

Status writeAll(File& file, ByteView first, ByteView second) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                    {const_cast<std::uint8_t*>(second.data()), second.size()}};
  iovec* next = parts;
  int count = second.empty() ? 1 : 2;
  while (count > 0) {
    // Empty parts are dropped before the call, since writing zero bytes returns 0, which is
    // treated as an error below.
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    ssize_t n = ::writev(fdOf(file), next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", file.path(), errno));
    }
    if (n == 0) return std::unexpected(pathError("write", file.path(), EIO));  // never spin on a stuck device
    auto done = static_cast<std::size_t>(n);
    // Steps past the finished parts, then trims the one cut short. With parts of 10 and 5 bytes
    // and n = 12, the first is dropped, done becomes 2 and the second has 3 bytes left.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

// ftruncate leaves the file position alone; without the seek the next write would land at the old
// position and leave a gap of zeros before it.
Status emptyFile(File& file) {
  if (::ftruncate(fdOf(file), 0) != 0 || ::lseek(fdOf(file), 0, SEEK_SET) != 0)
    return std::unexpected(pathError("truncate", file.path(), errno));
  return {};
}

Status syncFile(File& file) {
  if (::fsync(fdOf(file)) != 0) return std::unexpected(pathError("sync", file.path(), errno));
  return {};
}

Status closeFile(File& file) {
  if (!file.isOpen()) return {};
  int fd = fdOf(file);
  // Marked closed before the call, whatever its result, so the destructor cannot close the same
  // number again after another open has reused it.
  file.handle_ = File::invalidHandle;
  // On Linux the descriptor is gone after close even when it reports EINTR, so never retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(pathError("close", file.path(), errno));
  return {};
}

Result<std::int64_t> fileSize(File& file) {
  struct stat st;
  if (::fstat(fdOf(file), &st) != 0) return std::unexpected(pathError("stat", file.path(), errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<FileStatus> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  return statusOf(st);
}

Result<FileStatus> fileStatusOf(File& file) {
  struct stat st;
  if (::fstat(fdOf(file), &st) != 0) return std::unexpected(pathError("stat", file.path(), errno));
  return statusOf(st);
}

// lstat looks at the name itself, so a dangling link exists. A lookup that fails for another
// reason, such as a denied directory, also gives false.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(pathError("remove", path, errno));
  return {};
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(pathError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved before closedir can overwrite it.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(pathError("readdirent", path, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may reuse the entry. A link to a directory is
    // not marked as one.
    entries.push_back(DirEntry{std::string(name), entry->d_type == DT_DIR});
  }
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace qorm2
