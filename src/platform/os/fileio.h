// Descriptor-level file I/O for code that streams files instead of reading them
// whole. Errors read like "open a.txt: no such file or directory".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace qorm2 {

// File owns one open file of the operating system and closes it (ignoring any
// error) when destroyed. It remembers its path for error texts.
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
  std::intptr_t handle_ = invalidHandle;
  std::string path_;
};

// openForRead opens an existing file read-only; fails with "open <path>: ...".
[[nodiscard]] Result<File> openForRead(const std::string& path);

// createOrTruncate opens path write-only, creating it with mode or cutting it
// to zero length; fails with "open <path>: ...".
[[nodiscard]] Result<File> createOrTruncate(const std::string& path, unsigned mode);

// createExclusive creates a new file write-only with mode. It fails with
// "open <path>: file exists" when anything (a symbolic link included) is
// already there, and never follows a link.
[[nodiscard]] Result<File> createExclusive(const std::string& path, unsigned mode);

// readFill reads until out is full or the input ends and returns the byte
// count (less than out.size() only at the end of input). A read error is
// returned as "read <path>: ..." and the bytes read before it are lost.
[[nodiscard]] Result<std::size_t> readFill(File& file, MutableByteView out);

// writeAll writes every byte of first and then of second, in that order,
// retrying short writes; fails with "write <path>: ...".
[[nodiscard]] Status writeAll(File& file, ByteView first, ByteView second = {});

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

// pathExists is true when path names anything, a dangling symbolic link included.
bool pathExists(const std::string& path);

// resolveLinks follows symbolic links at the last element of path until it
// names something that is not a link, or nothing; the result may not exist.
// Fails with "readlink <path>: ..." or, past 40 links, "... too many levels of
// symbolic links".
[[nodiscard]] Result<std::string> resolveLinks(const std::string& path);

// renameReplace moves from to to, replacing a file there; fails with
// "rename <from> <to>: ...".
[[nodiscard]] Status renameReplace(const std::string& from, const std::string& to);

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
