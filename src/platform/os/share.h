// Files on network file systems (NFS, SMB, FUSE mounts such as sshfs), where
// programs on other machines write too and this machine's view of a file may
// lag behind its server's: attributes come from caches seconds old, and locks
// and leases see only this machine's processes. The watcher uses these to
// tell when a file on a share is finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/os/directory.h"
#include "platform/os/fileio.h"

namespace qorm2 {

struct FileSystemInfo {
  // Files there may be written from other machines, behind this one's caches:
  // NFS, SMB/CIFS, FUSE (sshfs and the like), AFS, Ceph, 9p, cluster file
  // systems; on Windows a remote drive or a UNC path.
  bool Network = false;
  std::string Name;  // "nfs", "smb", "fuse", ...; "local" otherwise
};

// fileSystemOf tells what holds the directory dir (fstatfs's f_type on Linux;
// GetDriveType on Windows). Fails with "statfs <path>: <reason>".
[[nodiscard]] Result<FileSystemInfo> fileSystemOf(const Directory& dir);

// freshStatusOf queries an open file past the kernel's attribute cache (statx
// with AT_STATX_FORCE_SYNC on Linux), so that the answer is the file system's
// own. On a share that is only as fresh as the file's opening: NFS clients
// revalidate and sshfs asks its server when a file is opened, then answer from
// their caches. To learn a file's present attributes, open it anew and ask
// this. Fails with "stat <path>: <reason>".
[[nodiscard]] Result<FileStatus> freshStatusOf(File& file);

// nameIsGone tells whether nothing is at the entry `name` of dir any more (a
// link is not followed), asking the file system itself: a status query may be
// answered from a cache that on a share still shows a file another machine
// deleted seconds ago, while an open goes to the server. False when it cannot tell.
bool nameIsGone(const Directory& dir, const std::string& name);

// renameNoReplace renames the entry `from` of dir to `to` in dir, failing with
// "rename <from> <to>: file exists" (paths joined to dir's) when `to` is taken. Where the file system has no
// such rename (FUSE, some network file systems: EINVAL) it links the file under the new name and then removes
// the old one: the result is the same, but the file's inode number, as that file system reports it, may
// change.
[[nodiscard]] Status renameNoReplace(const Directory& dir, const std::string& from, const std::string& to);

// restampFile makes the file system set the modification time of the entry
// `name` of dir to its own present time, by writing the file's first byte
// again (utimes would send this machine's clock instead). The file must exist and hold a byte; links
// are not followed. Fails with "open <path>: ...", "write <path>: ..." or
// "close <path>: ...".
[[nodiscard]] Status restampFile(const Directory& dir, const std::string& name, std::uint8_t firstByte);

// RemoveOnInterrupt lists a file this process created in dir for removal
// should an interrupt end the process before the file is removed as usual (see
// trackTempFile in process_guard.h); the listing ends with the object. When
// every slot is taken the file is not listed.
class RemoveOnInterrupt {
 public:
  RemoveOnInterrupt(const Directory& dir, const std::string& name);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  std::intptr_t dir_ = -1;
  int slot_ = -1;
};

// renameFile renames the entry `from` of dir to `to` in dir in one step,
// replacing what `to` held, for moving a file aside under a private name:
// unlike a link, it keeps the file's inode number on every file system. Fails
// with "rename <from> <to>: <reason>" (paths joined to dir's).
[[nodiscard]] Status renameFile(const Directory& dir, const std::string& from, const std::string& to);

// shareSettleSeconds is how long, by default, a file on a network file system
// must have gone unmodified before it counts as finished: longer than a Linux
// NFS client may hold written data before sending it to the server (30 s, plus
// the 5 s writeback period), and as long as its longest attribute cache.
inline constexpr std::int64_t shareSettleSeconds = 60;

// settledFor tells whether a file last modified at modifiedNs (the share's
// clock) had gone unmodified for at least settleSeconds at nowNs (the same
// clock). Times are compared in whole seconds with one to spare, since SFTP
// and FAT carry them no finer; a time in the future never counts as settled.
// A settleSeconds of 0 or less settles every file at once.
bool settledFor(std::int64_t modifiedNs, std::int64_t nowNs, std::int64_t settleSeconds);

// ShareClock is the clock of the file system that holds a directory, read
// from the modification time a probe file gets there (".qorm2-clock.<random>",
// written, read back and removed at the first nowNs) and carried forward by
// this machine's steady clock. A share's file times are set by its server:
// comparing them with this machine's clock would trust two clocks to agree.
// Where no probe can be written (a folder the caller may not write), it is
// this machine's clock. Thread-safe.
class ShareClock {
 public:
  // dir must outlive the clock.
  explicit ShareClock(const Directory& dir) : dir_(dir) {}
  std::int64_t nowNs();

 private:
  const Directory& dir_;
  std::once_flag probed_;
  std::int64_t baseNs_ = 0;
  std::chrono::steady_clock::time_point baseAt_;
};

}  // namespace qorm2
