// Descriptor-level file I/O on Windows: every path reaches the wide file API in its
// extended-length form (win32_path.h), so any length the file system takes works.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/os/directory.h"
#include "platform/os/fileio.h"
#include "platform/os/path_rules.h"
#include "platform/os/win32_path.h"
#include "platform/os/win32_security.h"
#include "platform/os/win32_text.h"

namespace qorm2 {
namespace {

using win32::fsPath;
using win32::narrow;
using win32::pathError;

HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

// By default others may read, write, rename or delete the file while it is open; callers pass a
// narrower share to forbid that. A null security gives the default descriptor and a handle that
// children do not inherit.
Result<File> openWith(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                      DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      SECURITY_ATTRIBUTES* security = nullptr) {
  HANDLE h = ::CreateFileW(fsPath(path).c_str(), access, share, security, disposition,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with null.
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, ::GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

// Joins the two 32-bit halves, moves the origin to 1970 and turns 100 ns steps into nanoseconds:
// 116444736000000003 becomes 300.
std::int64_t fileTimeToUnixNs(FILETIME ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns steps since 1601-01-01.
  return (static_cast<std::int64_t>(v.QuadPart) - 116444736000000000LL) * 100;
}

}  // namespace

// The handle has one owner at a time: the source keeps invalidHandle, so destroying it closes
// nothing.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, invalidHandle)),
      path_(std::move(other.path_)),
      ended_(std::exchange(other.ended_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before it is overwritten, or it would leak; its close error
    // is dropped.
    if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, invalidHandle);
    path_ = std::move(other.path_);
    ended_ = std::exchange(other.ended_, false);
  }
  return *this;
}

File::~File() {
  if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The sequential-scan flag is only a caching hint for reading front to back and changes no result.
Result<File> openForRead(const std::string& path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

Result<File> openInput(const std::string& path) {
  if (path != standardStreamPath) return openForRead(path);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE dup = INVALID_HANDLE_VALUE;
  // GetStdHandle gives null when the process has no standard input and INVALID_HANDLE_VALUE when
  // it fails. The File receives a duplicate, so closing it leaves the process's own handle open.
  if (in == nullptr || in == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(pathError("open", "standard input", ERROR_INVALID_HANDLE));
  }
  return File(reinterpret_cast<std::intptr_t>(dup), "standard input");
}

Result<File> openInboxFile(const Directory& dir, const std::string& name) {
  // Windows has no shared sticky folders: the folder's ACL decides who may place
  // links there. What was opened must still be a file on disk, not a device or pipe.
  const std::string path = dir.pathOf(name);
  // No FILE_SHARE_WRITE: a file some process still has open for writing fails
  // here with a sharing violation, and none can open it for writing while it is
  // read. FILE_SHARE_DELETE lets the source be deleted once it is sealed.
  auto file = openWith(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                       FILE_SHARE_READ | FILE_SHARE_DELETE);
  // A sharing violation or a missing file leaves here with the error openWith built.
  if (!file) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  // The checks use the open handle, so they describe the object that will be read. On refusal the
  // File closes the handle as it goes out of scope.
  if (::GetFileType(handleOf(*file)) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handleOf(*file), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(Error{"open " + path + ": not a regular file"});
  }
  return file;
}

// Nothing is asked here: the answer rests on openInboxFile, whose share mode fails while a writer
// exists and keeps new ones out as long as the handle is open. It does not carry over to a File
// from openForRead, which lets writers in.
WriterCheck checkForWriters(File&) { return WriterCheck::NoWriter; }

// Takes no lock, so a caller must not count on exclusion after this result.
FileLock tryLockFile(File&) { return FileLock::Unsupported; }

Result<File> createExclusive(const std::string& path, unsigned mode) {
  // The permissions are given at creation through a security descriptor built from mode, so the
  // file never exists with wider ones.
  auto security = win32::CreationSecurity::forFile(mode);
  if (!security) return std::unexpected(wrap("open " + path, security.error()));
  // SECURITY_ATTRIBUTES only points to its descriptor, so security has to stay alive until
  // openWith returns.
  SECURITY_ATTRIBUTES attributes = security->attributes();
  // CREATE_NEW fails on any existing name, a reparse point included, and
  // FILE_FLAG_OPEN_REPARSE_POINT keeps a link from being followed.
  return openWith(path, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
}

// Fills out completely unless the input ends first, so a short count means the end. On an error
// the bytes read so far are not reported.
Result<std::size_t> readFill(File& file, MutableByteView out) {
  std::size_t filled = 0;
  while (filled < out.size() && !file.ended_) {
    // ReadFile takes a 32-bit count, so the size is capped before the cast. Without the cap a 4
    // GiB remainder would become 0 and look like the end of the file.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handleOf(file), out.data() + filled, want, &got, nullptr)) {
      DWORD err = ::GetLastError();
      // A pipe whose writer has closed its end fails with ERROR_BROKEN_PIPE instead of returning
      // zero bytes; this is a normal end, not an error.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
        file.ended_ = true;
        break;
      }
      return std::unexpected(pathError("read", file.path(), err));
    }
    if (got == 0) {
      file.ended_ = true;
      break;
    }
    filled += got;
  }
  return filled;
}

// Reads at offset without consulting or setting ended_, so it works after readFill has reached the
// end. A short count means the file ended.
Result<std::size_t> readAt(File& file, std::uint64_t offset, MutableByteView out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - filled, 1u << 30));
    DWORD got = 0;
    // A synchronous handle reads at the OVERLAPPED offset (and moves its position,
    // which the callers of readAt do not use).
    OVERLAPPED at{};
    const std::uint64_t where = offset + filled;
    // The 64-bit position is split into halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    if (!::ReadFile(handleOf(file), out.data() + filled, want, &got, &at)) {
      DWORD err = ::GetLastError();
      // With an OVERLAPPED offset, a read that starts at or past the end fails with this code even
      // on a synchronous handle.
      if (err == ERROR_HANDLE_EOF) break;
      return std::unexpected(pathError("read", file.path(), err));
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

// Writes first completely, then second, at the current file position; an empty part makes no call.
// After an error some of the data may already be in the file.
Status writeAll(File& file, ByteView first, ByteView second) {
  for (ByteView part : {first, second}) {
    std::size_t done = 0;
    while (done < part.size()) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(part.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(handleOf(file), part.data() + done, want, &wrote, nullptr)) {
        return std::unexpected(pathError("write", file.path(), ::GetLastError()));
      }
      // A success that wrote nothing would repeat forever, so it counts as a write fault.
      if (wrote == 0) return std::unexpected(pathError("write", file.path(), ERROR_WRITE_FAULT));
      done += wrote;
    }
  }
  return {};
}

Status emptyFile(File& file) {
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the current position, so the move to the start must come first; it also
  // makes the next write begin at 0.
  if (!::SetFilePointerEx(handleOf(file), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handleOf(file)))
    return std::unexpected(pathError("truncate", file.path(), ::GetLastError()));
  return {};
}

// FlushFileBuffers needs a handle with write access, such as one from createExclusive; a File from
// openForRead fails here.
Status syncFile(File& file) {
  if (!::FlushFileBuffers(handleOf(file)))
    return std::unexpected(pathError("sync", file.path(), ::GetLastError()));
  return {};
}

Status closeFile(File& file) {
  if (!file.isOpen()) return {};
  HANDLE h = handleOf(file);
  // Cleared before the close, so even when CloseHandle fails the destructor does not try the same
  // value again.
  file.handle_ = File::invalidHandle;
  if (!::CloseHandle(h)) return std::unexpected(pathError("close", file.path(), ::GetLastError()));
  return {};
}

Result<std::int64_t> fileSize(File& file) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handleOf(file), &size)) {
    return std::unexpected(pathError("stat", file.path(), ::GetLastError()));
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

// Asks only for FILE_READ_ATTRIBUTES, so a file whose content is locked by another process can
// still be queried. FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened.
Result<FileStatus> statPath(const std::string& path) {
  // Open the object itself (following links) so a link reports its target.
  HANDLE h = ::CreateFileW(fsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("stat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = ::GetFileInformationByHandle(h, &info);
  // Taken before GetFileType and CloseHandle can replace it; it has a meaning only when ok is
  // false.
  DWORD err = ::GetLastError();
  DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  if (!ok) return std::unexpected(pathError("stat", path, err));
  FileStatus status;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.Kind = FileKind::Directory;
  } else if (type == FILE_TYPE_DISK) {
    status.Kind = FileKind::Regular;
  }
  // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
  // 4294967301.
  status.Size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.ModifiedNs = fileTimeToUnixNs(info.ftLastWriteTime);
  return status;
}

// Gives the same answer as statPath but from the open handle, so it still describes this file
// after its name has been changed.
Result<FileStatus> fileStatusOf(File& file) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h = handleOf(file);
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(pathError("stat", file.path(), ::GetLastError()));
  FileStatus status;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    // The directory test comes first because a directory also counts as FILE_TYPE_DISK. Pipes and
    // devices keep the default Kind.
    status.Kind = FileKind::Directory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    status.Kind = FileKind::Regular;
  }
  status.Size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.ModifiedNs = fileTimeToUnixNs(info.ftLastWriteTime);
  return status;
}

// Looks at the name itself, so a link with a missing target exists. Every failure gives false,
// whatever its reason.
bool pathExists(const std::string& path) {
  return ::GetFileAttributesW(fsPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Fails for directories and for files marked read-only. A link is removed itself, not its target.
Status removeFile(const std::string& path) {
  if (!::DeleteFileW(fsPath(path).c_str()))
    return std::unexpected(pathError("remove", path, ::GetLastError()));
  return {};
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  std::wstring pattern = fsPath(path);
  // The search needs a pattern, not a folder name: a path ending in docs gets \* added, while one
  // that already ends in a separator gets only the star.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty volume root
    return std::unexpected(pathError("open", path, err));
  }
  std::vector<DirEntry> entries;
  // FindFirstFileExW has already filled data with the first entry, so the body runs before the
  // first FindNextFileW. The continue below jumps to that call, so skipping a name still advances.
  do {
    std::string name = narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::move(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(h, &data));
  // Read before FindClose can change it. ERROR_NO_MORE_FILES is the normal end; another code
  // discards the partial list.
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(pathError("readdirent", path, err));
  // The order a search returns depends on the file system, so the names are sorted by their bytes
  // to give a stable result.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace qorm2
