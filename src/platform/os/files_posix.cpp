// Crash-safe replacement of whole files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/crypto/random.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/path_rules.h"
#include "platform/os_error.h"

namespace qorm2 {
namespace {

using pathrules::posixStyle;

// openPath opens path; a failure is reported under shownPath, the name the caller gave,
// and so is every later error of the returned file.
Result<File> openPath(const std::string& path, int flags, unsigned mode, const std::string& shownPath) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", shownPath, errno));
  return File(fd, shownPath);
}

constexpr int maxLinkHops = 40;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// isStreamAlias tells names that stand for an already open descriptor: /dev/stdin,
// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/<pid>/fd/N. Their link targets
// ("pipe:[1234]") are not paths, so they are never resolved or replaced.
bool isStreamAlias(const std::string& path) {
  if (startsWith(path, "/dev/std") || startsWith(path, "/dev/fd/")) return true;
  if (!startsWith(path, "/proc/")) return false;
  std::size_t slash = path.find('/', 6);
  return slash != std::string::npos && startsWith(std::string_view(path).substr(slash), "/fd/");
}

struct Destination {
  std::string path;      // where the bytes finally go, links resolved
  bool inPlace = false;  // write through the existing file instead of replacing it
  bool exists = false;
};

// resolveDestination follows the chain of symbolic links at the last element (a
// dangling link resolves to the path it names) and resolves the directory
// part with realpath, so the temporary file lands beside the real target.
Result<Destination> resolveDestination(const std::string& path) {
  Destination dest;
  if (isStreamAlias(path)) {
    dest.path = path;
    dest.inPlace = true;
    dest.exists = true;
    return dest;
  }
  std::string current = path;
  for (int hop = 0;; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hop == maxLinkHops) return std::unexpected(pathError("open", path, ELOOP));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(pathError("readlink", current, errno));
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) break;
    current = target[0] == '/'
                  ? target
                  : pathrules::joinPath(pathrules::dirName(current, posixStyle), target, posixStyle);
    if (isStreamAlias(current)) {
      dest.path = current;
      dest.inPlace = true;
      dest.exists = true;
      return dest;
    }
  }
  const std::string dir = pathrules::dirName(current, posixStyle);
  if (char* real = ::realpath(dir.c_str(), nullptr); real != nullptr) {
    dest.path = pathrules::joinPath(real, pathrules::baseName(current, posixStyle), posixStyle);
    std::free(real);
  } else {
    dest.path = current;  // the directory is missing; creating the file reports it
  }

  struct stat st {};
  if (::stat(dest.path.c_str(), &st) != 0) return dest;
  dest.exists = true;
  if (!S_ISREG(st.st_mode)) {
    dest.inPlace = true;  // FIFOs, devices, terminals (and directories, which then fail to open)
    return dest;
  }
  // A file that is one of our own standard streams ("-out log >> log") keeps its
  // identity: replacing it would leave the open descriptor writing to a lost file.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stdSt {};
    if (::fstat(fd, &stdSt) == 0 && stdSt.st_dev == st.st_dev && stdSt.st_ino == st.st_ino) {
      dest.inPlace = true;
      break;
    }
  }
  return dest;
}

Status writeInPlace(const std::string& target, const std::string& shownPath, ByteView data, unsigned mode) {
  auto file = openPath(target, O_WRONLY | O_CREAT | O_TRUNC, mode, shownPath);
  if (!file) return std::unexpected(file.error());
  if (auto s = writeAll(*file, data); !s) return s;
  return closeFile(*file);
}

std::string randomSuffix() {
  std::uint8_t bytes[8] = {};
  if (!randomFill(bytes)) {
    // A predictable name is still safe: the file is created exclusively and the
    // caller tries again with another one.
    static unsigned counter = 0;
    auto v = static_cast<unsigned long long>(::getpid()) * 1000003ULL + ++counter;
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is already visible
  ::close(fd);
}

}  // namespace

Status writeFileAtomic(const std::string& path, ByteView data, unsigned mode) {
  mode &= 07777;
  auto resolved = resolveDestination(path);
  if (!resolved) return std::unexpected(resolved.error());
  const Destination& dest = *resolved;
  if (dest.inPlace) return writeInPlace(dest.path, path, data, mode);

  const std::string dir = pathrules::dirName(dest.path, posixStyle);
  // ".<name>.<16 hex digits>", with the name cut so the whole stays within NAME_MAX.
  const std::string name = pathrules::baseName(dest.path, posixStyle).substr(0, 200);
  const std::string prefix = pathrules::joinPath(dir, "." + name + ".", posixStyle);
  std::string tempPath;
  int tempFd = -1;
  int createErr = 0;
  for (int attempt = 0; attempt < 16 && tempFd < 0; ++attempt) {
    tempPath = prefix + randomSuffix();
    tempFd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    createErr = tempFd < 0 ? errno : 0;
    if (tempFd < 0 && createErr != EEXIST && createErr != EINTR) break;
  }
  if (tempFd < 0) {
    // A directory that takes no new file (no write permission, read-only mount) can
    // still hold a writable file: then the only way is through that file.
    if (dest.exists && (createErr == EACCES || createErr == EPERM || createErr == EROFS) &&
        ::access(dest.path.c_str(), W_OK) == 0) {
      return writeInPlace(dest.path, path, data, mode);
    }
    return std::unexpected(pathError("open", path, createErr));
  }

  File temp(tempFd, path);
  auto fail = [&](Error error) -> Status {
    (void)closeFile(temp);
    ::unlink(tempPath.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto s = writeAll(temp, data); !s) return fail(s.error());
  // The umask may have narrowed the mode at creation; the result gets exactly what was asked.
  if (::fchmod(tempFd, static_cast<mode_t>(mode)) != 0) return fail(pathError("chmod", path, errno));
  if (auto s = syncFile(temp); !s) return fail(s.error());
  if (auto s = closeFile(temp); !s) return fail(s.error());
  if (::rename(tempPath.c_str(), dest.path.c_str()) != 0) {
    int err = errno;
    return fail(Error{"rename " + tempPath + " " + path + ": " + osErrorText(err)});
  }
  syncDirectory(dir);
  return {};
}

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

std::string baseName(const std::string& path) { return pathrules::baseName(path, posixStyle); }

std::string joinPath(const std::string& a, const std::string& b) {
  return pathrules::joinPath(a, b, posixStyle);
}

}  // namespace qorm2
