// Network file systems on POSIX systems: told apart by statfs's f_type on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "platform/os/process_guard.h"
#include "platform/os/share.h"
#include "platform/os_error.h"

namespace qorm2 {
namespace {

#if defined(__linux__)
struct NetworkMagic {
  unsigned long magic;
  const char* name;
};

// f_type values (linux/magic.h and the file systems' own sources) of file
// systems whose files other machines may write.
constexpr NetworkMagic networkMagics[] = {
    {0x6969, "nfs"},        {0x517B, "smb"},        {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},
    {0x65735546, "fuse"},   {0x00C36400, "ceph"},   {0x5346414F, "afs"},  {0x6B414653, "afs"},
    {0x73757245, "coda"},   {0x01021997, "9p"},     {0x564C, "ncp"},      {0x7461636F, "ocfs2"},
    {0x01161970, "gfs2"},   {0x0BD00BD0, "lustre"}, {0x47504653, "gpfs"}, {0x20030528, "orangefs"},
    {0x786F4256, "vboxsf"}, {0x6E667364, "nfsd"},
};
#endif

int fdOf(const Directory& dir) { return static_cast<int>(dir.handle()); }

// err arrives by value, so the caller's errno is read before the string building here can change
// it.
Error renameError(const Directory& dir, const std::string& from, const std::string& to, int err) {
  return Error{"rename " + dir.pathOf(from) + " " + dir.pathOf(to) + ": " + osErrorText(err)};
}

}  // namespace

Result<FileSystemInfo> fileSystemOf(const Directory& dir) {
  const int fd = static_cast<int>(dir.handle());
#if defined(__linux__)
  struct statfs st {};
  int rc;
  do {
    rc = ::fstatfs(fd, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(pathError("statfs", dir.path(), errno));
  for (const NetworkMagic& m : networkMagics) {
    // The cast matters where f_type is a signed 32-bit word: 0xFF534D42 would be negative there,
    // and as unsigned long it equals the table's entry.
    if (static_cast<unsigned long>(st.f_type) == m.magic) return FileSystemInfo{true, m.name};
  }
  return FileSystemInfo{false, "local"};
#else
  // Elsewhere nothing tells a share apart here: treated as local.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("statfs", dir.path(), errno));
  return FileSystemInfo{false, "local"};
#endif
}

Result<FileStatus> freshStatusOf(File& file) {
  const int fd = static_cast<int>(file.handle());
#if defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC)
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH queries the descriptor itself, so a rename of the file
  // meanwhile does not matter.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME, &sx) == 0) {
    FileStatus status;
    if (S_ISREG(sx.stx_mode)) {
      status.Kind = FileKind::Regular;
    } else if (S_ISDIR(sx.stx_mode)) {
      status.Kind = FileKind::Directory;
    }
    status.Size = static_cast<std::int64_t>(sx.stx_size);
    // The nanosecond part counts forward even before 1970: half a second before the epoch is
    // tv_sec -1 and tv_nsec 500000000, giving -500000000, which floorSeconds in share.cpp rounds
    // down to -1.
    status.ModifiedNs = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    return status;
  }
  // ENOSYS (a kernel without statx) and EINVAL fall through to the plain query below; other errors
  // are final.
  if (errno != ENOSYS && errno != EINVAL) return std::unexpected(pathError("stat", file.path(), errno));
#endif
  return fileStatusOf(file);  // no statx: the open itself made the client revalidate
}

bool nameIsGone(const Directory& dir, const std::string& name) {
  // O_NONBLOCK: a FIFO there must not keep the open waiting.
  int fd;
  do {
    fd = ::openat(fdOf(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Only ENOENT counts as gone. A symbolic link fails the open with ELOOP and an unreadable file
  // with EACCES, and both give false because the entry is still there.
  return errno == ENOENT;
}

Status renameNoReplace(const Directory& dir, const std::string& from, const std::string& to) {
  const int fd = fdOf(dir);
  int rc = -1;
  // Preset for builds without RENAME_NOREPLACE: rc stays -1 and this errno leads straight into the
  // link fallback. Where renameat2 is called, its own failure overwrites the value.
  errno = EINVAL;
#ifdef RENAME_NOREPLACE
  rc = ::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE);
#endif
  // EEXIST is not in this list, so a taken name found by renameat2 goes directly to the error
  // return.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
    // linkat refuses an existing target with EEXIST, which keeps the no-replace promise. Linking
    // before unlinking means the file has a name throughout; for a moment it has both.
    rc = ::linkat(fd, from.c_str(), fd, to.c_str(), 0);
    if (rc == 0) ::unlinkat(fd, from.c_str(), 0);
  }
  if (rc != 0) return std::unexpected(renameError(dir, from, to, errno));
  return {};
}

Status renameFile(const Directory& dir, const std::string& from, const std::string& to) {
  if (::renameat(fdOf(dir), from.c_str(), fdOf(dir), to.c_str()) != 0)
    return std::unexpected(renameError(dir, from, to, errno));
  return {};
}

Status restampFile(const Directory& dir, const std::string& name, std::uint8_t firstByte) {
  int fd;
  do {
    fd = ::openat(fdOf(dir), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", dir.pathOf(name), errno));
  ssize_t n;
  do {
    // Offset 0 replaces the byte already there, so the size stays the same and, given the right
    // firstByte, so does the content.
    n = ::pwrite(fd, &firstByte, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A write of zero bytes sets no errno, so EIO stands in for it.
  const int writeErr = n == 1 ? 0 : (n < 0 ? errno : EIO);
  // The close sends the write to an NFS server.
  const int closeErr = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  // Both results are checked only after the close, so no path leaks the descriptor, and a write
  // error takes precedence over a close error.
  if (writeErr != 0) return std::unexpected(pathError("write", dir.pathOf(name), writeErr));
  if (closeErr != 0) return std::unexpected(pathError("close", dir.pathOf(name), closeErr));
  return {};
}

RemoveOnInterrupt::RemoveOnInterrupt(const Directory& dir, const std::string& name) {
  // A descriptor of its own: the handler may run after dir is closed.
  const int fd = ::fcntl(fdOf(dir), F_DUPFD_CLOEXEC, 3);
  // Without a duplicate nothing is listed, and dir_ and slot_ keep their -1.
  if (fd < 0) return;
  dir_ = fd;
  slot_ = trackTempFile(fd, name);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  // The listing ends before the descriptor closes; the other way round, an interrupt in between
  // could use a closed number, or one already reused for another directory.
  untrackTempFile(slot_);
  if (dir_ >= 0) ::close(static_cast<int>(dir_));
}

}  // namespace qorm2
