// Open directories that names are resolved in. A program that checks a folder
// once and then keeps using it by its path trusts every folder on that path
// never to change: whoever may write to a parent can rename the checked folder
// away and put one of their own in its place. Holding the folder open and
// working relative to it keeps every later step in the folder that was
// checked, and pathLeadsTo tells when the path has stopped leading there.
//
// On POSIX every call below works relative to the directory's descriptor
// (openat, renameat, unlinkat, ...). On Windows the folder is held open
// without FILE_SHARE_DELETE, so that neither it nor any folder above it can be
// renamed or removed while it is held, and names are resolved under its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/os/fileio.h"
#include "platform/os/replace.h"

namespace qorm2 {

// Directory owns one open directory and remembers the path it was opened by,
// for messages: a file in it is shown as that path joined with its name.
class Directory {
 public:
  Directory() noexcept = default;
  Directory(File handle, FileId id) noexcept : handle_(std::move(handle)), id_(id) {}

  bool isOpen() const noexcept { return handle_.isOpen(); }
  std::intptr_t handle() const noexcept { return handle_.handle(); }
  const std::string& path() const noexcept { return handle_.path(); }
  // The directory's identity, as it was when it was opened.
  const FileId& id() const noexcept { return id_; }
  // pathOf is path() joined with name, for messages (and on Windows, for use).
  std::string pathOf(const std::string& name) const;

 private:
  File handle_;
  FileId id_;
};

// openDirectory opens the directory path leads to (links followed). Fails with
// "open <path>: <reason>" ("not a directory" for anything else).
[[nodiscard]] Result<Directory> openDirectory(const std::string& path);

// pathLeadsTo tells whether path leads to dir now (links followed): false when
// it leads nowhere or to another directory, such as one put in its place.
bool pathLeadsTo(const std::string& path, const Directory& dir);

// listDirectory(dir) is listDirectory (fileio.h) of an open directory, from its
// start; fails with "open <path>: ..." or "readdirent <path>: ...".
[[nodiscard]] Result<std::vector<DirEntry>> listDirectory(const Directory& dir);

// statAt queries the entry `name` of dir, following a link; fails with
// "stat <path>: ...".
[[nodiscard]] Result<FileStatus> statAt(const Directory& dir, const std::string& name);

// fileIdAt is the identity of the file the entry `name` of dir leads to (links
// followed); std::nullopt when it cannot be queried.
std::optional<FileId> fileIdAt(const Directory& dir, const std::string& name);

// existsAt is true when dir holds anything named name, a dangling link included.
bool existsAt(const Directory& dir, const std::string& name);

// openForReadAt opens the entry `name` of dir read-only, never following a
// link there; fails with "open <path>: ...".
[[nodiscard]] Result<File> openForReadAt(const Directory& dir, const std::string& name);

// createExclusiveAt is createExclusive (fileio.h) of the entry `name` of dir:
// "open <path>: file exists" when anything is there; a link is never followed.
[[nodiscard]] Result<File> createExclusiveAt(const Directory& dir, const std::string& name, unsigned mode);

// removeAt deletes the entry `name` of dir (not a directory); fails with
// "remove <path>: ...".
[[nodiscard]] Status removeAt(const Directory& dir, const std::string& name);

}  // namespace qorm2
