// Descriptor-level file I/O for code that streams files instead of reading them
// whole. Errors read like "open a.txt: no such file or directory".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace qorm2 {

class Directory;  // directory.h

// File owns one open file of the operating system and closes it (ignoring any
// error) when destroyed. It remembers its path for error texts, and whether
// readFill has met the end of its input.
class File {
 public:
  File() noexcept = default;
  File(std::intptr_t handle, std::string path) noexcept : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const noexcept { return handle_ != invalidHandle; }
  std::intptr_t handle() const noexcept { return handle_; }
  const std::string& path() const noexcept { return path_; }

  static constexpr std::intptr_t invalidHandle = -1;

 private:
  friend Status closeFile(File& file);
  friend Result<std::size_t> readFill(File& file, MutableByteView out);
  std::intptr_t handle_ = invalidHandle;
  std::string path_;
  bool ended_ = false;
};

// openForRead opens an existing file read-only; fails with "open <path>: ...".
[[nodiscard]] Result<File> openForRead(const std::string& path);

// standardStreamPath, "-", names the standard input where a command reads its
// data (openInput) and the standard output where it writes it (beginReplacement).
inline constexpr std::string_view standardStreamPath = "-";

// openInput is openForRead, but for "-" a duplicate of the standard input,
// named "standard input" in messages ("read standard input: ..."); fails with
// "open standard input: bad file descriptor" when that is closed.
[[nodiscard]] Result<File> openInput(const std::string& path);

// openInboxFile opens the entry `name` of the open directory dir (directory.h)
// for reading, the way a file dropped there by someone else must be opened: a
// symbolic link is followed only when it belongs to the caller or to the
// directory's owner, and what was opened must be a regular file, checked on the
// open file itself (a FIFO or device is never read, nor waited for). Fails with
// "open <path>: ...", "refusing to follow symlink <path>: owned by another
// user" or "open <path>: not a regular file", where path is dir's path joined
// with name.
// On Windows the file is opened without FILE_SHARE_WRITE: while another process
// holds it open for writing the open fails (a sharing violation), and while it
// is open here no writer can open it.
[[nodiscard]] Result<File> openInboxFile(const Directory& dir, const std::string& name);

enum class WriterCheck {
  NoWriter,    // nobody on this machine has the file open for writing
  WriterOpen,  // some process (this one included) has it open for writing
  Unknown,     // the system cannot tell (see checkForWriters)
};

// checkForWriters tells whether a file opened by openInboxFile is held open for
// writing. On Linux it takes a read lease on the file and releases it at once:
// the kernel grants one only while no descriptor of the file is open for
// writing. A lease needs the file's owner or CAP_LEASE and a file system that
// grants leases, so another user's file (EACCES), NFS and other file systems
// without leases, or fs.leases-enable=0 give Unknown, and so do systems
// without leases at all; a writer on another machine is never seen. SIGIO, the
// signal that tells a lease holder of a writer, is set to be ignored the first
// time unless the program has a handler of its own. On Windows the answer is
// NoWriter: openInboxFile's sharing mode keeps writers out while the file is open.
[[nodiscard]] WriterCheck checkForWriters(File& file);

enum class FileLock {
  Locked,       // this descriptor holds the lock until it is closed
  HeldByOther,  // another open of the file holds it
  Unsupported,  // the system or file system cannot tell
};

// tryLockFile takes an advisory exclusive lock on an open file without
// waiting (flock on POSIX, which NFS carries to other machines as a byte-range
// lock). Readers and writers that take no lock are not held back: it only keeps
// cooperating processes, such as several watchers, apart. On Windows, whose
// locks are mandatory and would fail other readers, it takes none and answers
// Unsupported.
[[nodiscard]] FileLock tryLockFile(File& file);

// createExclusive creates a new file write-only with mode. It fails with
// "open <path>: file exists" when anything (a symbolic link included) is
// already there, and never follows a link.
[[nodiscard]] Result<File> createExclusive(const std::string& path, unsigned mode);

// readFill reads until out is full or the input ends and returns the byte
// count (less than out.size() only at the end of input). The first end met is
// the end: later calls return 0 without reading, so that a terminal, where the
// end-of-input key ends one read and the next one waits again, needs the key
// once like any other input. A read error is returned as "read <path>: ..."
// and the bytes read before it are lost.
[[nodiscard]] Result<std::size_t> readFill(File& file, MutableByteView out);

// readAt is readFill at a byte offset of a file that can seek; several threads
// may read one file this way at once. Where the file's position is left after
// it differs by system (POSIX keeps it, Windows moves it), so a file read with
// readAt is not read with readFill afterwards.
[[nodiscard]] Result<std::size_t> readAt(File& file, std::uint64_t offset, MutableByteView out);

// writeAll writes every byte of first and then of second, in that order,
// retrying short writes; fails with "write <path>: ...".
[[nodiscard]] Status writeAll(File& file, ByteView first, ByteView second = {});

// emptyFile cuts an open file to nothing and puts its position at the start;
// fails with "truncate <path>: ...".
[[nodiscard]] Status emptyFile(File& file);

// syncFile flushes the file's data to its device; fails with "sync <path>: ...".
[[nodiscard]] Status syncFile(File& file);

// closeFile closes the file now and reports the error the close gave, as
// "close <path>: ..."; the file is closed afterwards either way.
[[nodiscard]] Status closeFile(File& file);

// fileSize is the size of an open file; fails with "stat <path>: ...".
[[nodiscard]] Result<std::int64_t> fileSize(File& file);

enum class FileKind { Regular, Directory, Other };

struct FileStatus {
  FileKind Kind = FileKind::Other;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;  // last modification, nanoseconds since the Unix epoch
};

// statPath queries path, following symbolic links; fails with "stat <path>: ...".
[[nodiscard]] Result<FileStatus> statPath(const std::string& path);

// fileStatusOf queries an open file; fails with "stat <path>: ...".
[[nodiscard]] Result<FileStatus> fileStatusOf(File& file);

// pathExists is true when path names anything, a dangling symbolic link included.
bool pathExists(const std::string& path);

// removeFile deletes a file; fails with "remove <path>: ...".
[[nodiscard]] Status removeFile(const std::string& path);

struct DirEntry {
  std::string Name;
  bool IsDirectory = false;  // known from the listing itself, without a status query
};

// listDirectory lists path without "." and "..", sorted by name in ascending
// byte order; fails with "open <path>: ..." or "readdirent <path>: ...".
[[nodiscard]] Result<std::vector<DirEntry>> listDirectory(const std::string& path);

}  // namespace qorm2
