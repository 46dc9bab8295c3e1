// Output replacement on POSIX systems. The destination's directory is opened
// once and every later step (the link checks, the temporary file, the rename)
// works relative to that descriptor, so nothing renamed or planted along the
// path between two steps can redirect the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/crypto/random.h"
#include "platform/os/clock.h"
#include "platform/os/path_rules.h"
#include "platform/os/process_guard.h"
#include "platform/os/replace.h"
#include "platform/os_error.h"
#include "platform/text/escape.h"

namespace qorm2 {

struct Replacement::State {
  File file;
  int dirFd = -1;
  std::string destName;   // the destination's name inside dirFd
  std::string tempName;   // the temporary file's name inside dirFd; empty once gone or committed
  std::string tempShown;  // the temporary file's path, for messages
  std::string shownPath;  // the destination as the caller gave it
  unsigned mode = 0600;
  CommitPolicy policy = CommitPolicy::ReplaceExisting;
  int slot = -1;
  bool inPlace = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    (void)closeFile(file);
    discardTemp();
    if (dirFd >= 0) ::close(dirFd);
  }
  void discardTemp() noexcept {
    if (!tempName.empty()) ::unlinkat(dirFd, tempName.c_str(), 0);
    tempName.clear();
    untrackTempFile(slot);  // after the unlink: an interrupt in between only repeats it
    slot = -1;
  }
};

namespace {

using pathrules::posixStyle;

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

// A sticky directory that every user may write to is shared: /tmp and the like.
bool sharedDirectory(const struct stat& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

// The kernel's protected_symlinks / protected_fifos / protected_regular rule: in
// a shared directory only what the caller or the directory's owner put there is
// trusted.
bool trustedOwner(uid_t owner, const struct stat& dir) { return owner == ::geteuid() || owner == dir.st_uid; }

Error sharedOwnerError(std::string_view what, const std::string& path) {
  return Error{std::string(what) + " " + path + ": owned by another user in a shared directory"};
}

int openDirectory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
#ifdef O_PATH
  // A directory that may be searched but not listed still takes new files.
  if (fd < 0 && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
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

bool isOwnStandardStream(const struct stat& st) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stdSt {};
    if (::fstat(fd, &stdSt) == 0 && stdSt.st_dev == st.st_dev && stdSt.st_ino == st.st_ino) return true;
  }
  return false;
}

std::string readLinkAt(int dirFd, const std::string& name, std::size_t sizeHint, int& err) {
  std::string target(sizeHint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) {
      err = errno;
      return {};
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // the link changed under us and grew
  }
}

// finishInPlace checks the opened destination and prepares it: never the input,
// never another user's file in a shared directory, and the requested mode.
Result<Replacement> finishInPlace(std::unique_ptr<Replacement::State> state, int fd,
                                  const ReplaceOptions& options, const struct stat* dir) {
  File file(fd, state->shownPath);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("stat", state->shownPath, errno));
  if (dir != nullptr && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && sharedDirectory(*dir) &&
      !trustedOwner(st.st_uid, *dir)) {
    return std::unexpected(sharedOwnerError("refusing to write", state->shownPath));
  }
  if (S_ISREG(st.st_mode)) {
    if (options.Input && options.Input->Device == static_cast<std::uint64_t>(st.st_dev) &&
        options.Input->Index == static_cast<std::uint64_t>(st.st_ino)) {
      return std::unexpected(Error{"refusing to overwrite the input " + state->shownPath});
    }
    // The mode first: a file that cannot take it is left as it was.
    if (::fchmod(fd, static_cast<mode_t>(state->mode)) != 0)
      return std::unexpected(pathError("chmod", state->shownPath, errno));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(pathError("truncate", state->shownPath, errno));
  }
  state->file = std::move(file);
  state->inPlace = true;
  return Replacement(std::move(state));
}

Result<Replacement> openAlias(std::unique_ptr<Replacement::State> state, const std::string& alias,
                              const ReplaceOptions& options) {
  if (options.TemporaryOnly) return std::unexpected(Error{"refusing to write " + state->shownPath + ": not a regular file"});
  int fd;
  do {
    fd = ::open(alias.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(state->mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", state->shownPath, errno));
  return finishInPlace(std::move(state), fd, options, nullptr);
}

Result<Replacement> openInPlace(std::unique_ptr<Replacement::State> state, const ReplaceOptions& options,
                                const struct stat& dir) {
  int fd;
  do {
    fd = ::openat(state->dirFd, state->destName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(state->mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", state->shownPath, errno));
  return finishInPlace(std::move(state), fd, options, &dir);
}

}  // namespace

std::optional<FileId> fileIdOf(File& file) {
  struct stat st {};
  if (!file.isOpen() || ::fstat(static_cast<int>(file.handle()), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> fileIdOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Replacement::Replacement(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;
Replacement::~Replacement() = default;

File& Replacement::file() noexcept { return state_->file; }
bool Replacement::inPlace() const noexcept { return state_->inPlace; }

Result<Replacement> beginReplacement(const std::string& path, const ReplaceOptions& options) {
  auto state = std::make_unique<Replacement::State>();
  state->shownPath = path;
  state->mode = options.Mode & 07777;
  state->policy = options.Policy;
  if (path.empty()) return std::unexpected(pathError("open", path, ENOENT));
  if (isStreamAlias(path)) return openAlias(std::move(state), path, options);

  // Follow the links at the last element one by one, each only where the
  // shared-directory rule allows it, until a name that is not a link.
  std::string current = pathrules::cleanPath(path, posixStyle);
  std::string dir;
  struct stat dirSt {};
  struct stat st {};
  bool exists = false;
  for (int hop = 0;; ++hop) {
    dir = pathrules::dirName(current, posixStyle);
    state->destName = pathrules::baseName(current, posixStyle);
    if (state->destName == "/") return std::unexpected(pathError("open", path, EISDIR));
    if (state->dirFd >= 0) ::close(state->dirFd);
    state->dirFd = openDirectory(dir);
    if (state->dirFd < 0 || ::fstat(state->dirFd, &dirSt) != 0)
      return std::unexpected(pathError("open", path, errno));
    if (::fstatat(state->dirFd, state->destName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(pathError("open", path, errno));
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (hop == maxLinkHops) return std::unexpected(pathError("open", path, ELOOP));
    if (sharedDirectory(dirSt) && !trustedOwner(st.st_uid, dirSt))
      return std::unexpected(sharedOwnerError("refusing to follow symlink", escapeControls(current)));  // may come from a link
    int err = 0;
    std::string target = readLinkAt(state->dirFd, state->destName, static_cast<std::size_t>(st.st_size), err);
    if (err != 0) return std::unexpected(pathError("readlink", current, err));
    if (target.empty()) return std::unexpected(pathError("open", path, ENOENT));
    if (target[0] == '/') {
      current = pathrules::cleanPath(target, posixStyle);
    } else {
      // Relative to the link's real directory, as the kernel reads it.
      std::string base = dir;
      if (char* real = ::realpath(dir.c_str(), nullptr); real != nullptr) {
        base = real;
        std::free(real);
      }
      current = pathrules::joinPath(base, target, posixStyle);
    }
    if (isStreamAlias(current)) return openAlias(std::move(state), current, options);
  }

  if (exists) {
    if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && sharedDirectory(dirSt) &&
        !trustedOwner(st.st_uid, dirSt)) {
      return std::unexpected(sharedOwnerError("refusing to write", path));
    }
    if (!S_ISREG(st.st_mode)) {
      // Devices, FIFOs and terminals are written through (a directory then fails to open).
      if (options.TemporaryOnly) return std::unexpected(Error{"refusing to write " + path + ": not a regular file"});
      return openInPlace(std::move(state), options, dirSt);
    }
    // A file that is one of our own standard streams ("-out log >> log") keeps its
    // identity: replacing it would leave the open descriptor writing to a lost file.
    if (!options.TemporaryOnly && isOwnStandardStream(st)) return openInPlace(std::move(state), options, dirSt);
    if (options.Policy == CommitPolicy::NeverReplace) return std::unexpected(pathError("open", path, EEXIST));
  }

  int fd = -1;
  int err = 0;
  std::string name;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    if (options.Naming == TempNaming::Hidden) {
      // ".<name>.<16 hex digits>", with the name cut so the whole stays within NAME_MAX.
      name = "." + state->destName.substr(0, 200) + "." + randomSuffix();
    } else {
      name = state->destName + ".part_" + std::to_string(unixNanos());
    }
    fd = ::openat(state->dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(state->mode));
    err = fd < 0 ? errno : 0;
    if (fd < 0 && err != EEXIST && err != EINTR) break;
  }
  state->tempShown = pathrules::joinPath(dir, name, posixStyle);
  const std::string& shown = options.Naming == TempNaming::Hidden ? path : state->tempShown;
  if (fd < 0) {
    // A directory that takes no new file (no write permission, read-only mount) can
    // still hold a writable file: then the only way is through that file.
    if (exists && !options.TemporaryOnly && (err == EACCES || err == EPERM || err == EROFS))
      return openInPlace(std::move(state), options, dirSt);
    return std::unexpected(pathError("open", shown, err));
  }
  state->tempName = name;
  state->slot = trackTempFile(state->dirFd, name);
  state->file = File(fd, shown);
  return Replacement(std::move(state));
}

Status Replacement::commit() {
  State& s = *state_;
  if (s.inPlace) return closeFile(s.file);
  if (s.tempName.empty()) return fail("commit " + s.shownPath + ": already committed");
  auto failWith = [&](Error error) -> Status {
    (void)closeFile(s.file);
    s.discardTemp();
    return std::unexpected(std::move(error));
  };
  // The umask may have narrowed the mode at creation; the result gets exactly what was asked.
  if (::fchmod(static_cast<int>(s.file.handle()), static_cast<mode_t>(s.mode)) != 0)
    return failWith(pathError("chmod", s.shownPath, errno));
  if (auto st = syncFile(s.file); !st) return failWith(st.error());
  if (auto st = closeFile(s.file); !st) return failWith(st.error());

  int rc;
  if (s.policy == CommitPolicy::ReplaceExisting) {
    rc = ::renameat(s.dirFd, s.tempName.c_str(), s.dirFd, s.destName.c_str());
  } else {
    rc = -1;
    errno = EINVAL;
#ifdef RENAME_NOREPLACE
    rc = ::renameat2(s.dirFd, s.tempName.c_str(), s.dirFd, s.destName.c_str(), RENAME_NOREPLACE);
#endif
    // File systems without renameat2 flags: a hard link never replaces a name either.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
      rc = ::linkat(s.dirFd, s.tempName.c_str(), s.dirFd, s.destName.c_str(), 0);
      if (rc == 0) ::unlinkat(s.dirFd, s.tempName.c_str(), 0);
    }
  }
  if (rc != 0) {
    int err = errno;
    return failWith(Error{"rename " + s.tempShown + " " + s.shownPath + ": " + osErrorText(err)});
  }
  s.tempName.clear();
  untrackTempFile(s.slot);
  s.slot = -1;
  ::fsync(s.dirFd);  // best effort: the rename is already visible
  return {};
}

}  // namespace qorm2
