// Output replacement on POSIX systems. The destination's directory is reached
// one element at a time from a descriptor, each link judged by the
// shared-directory rule before it is followed, and every later step (the
// temporary file, the rename) works relative to the descriptor of the last
// directory, so nothing renamed or planted along the path between two steps
// can redirect the output.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/directory.h"
#include "platform/os/path_rules.h"
#include "platform/os/process_guard.h"
#include "platform/os/replace.h"
#include "platform/os/unique_name.h"
#include "platform/os_error.h"
#include "platform/text/escape.h"

namespace qorm2 {

struct Replacement::State {
  File file;         // where the bytes go: the temporary, the destination, or the hold
  File destination;  // with a hold: the destination, written on commit()
  int dirFd = -1;
  std::string destName;   // the destination's name inside dirFd
  std::string tempName;   // the temporary file's name inside dirFd; empty once gone or committed
  std::string tempShown;  // the temporary file's path, for messages
  std::string shownPath;  // the destination as the caller gave it ("standard output" for "-")
  unsigned mode = 0600;
  CommitPolicy policy = CommitPolicy::ReplaceExisting;
  std::string takenMessage;  // under NeverReplace, when the name is taken
  int slot = -1;
  bool inPlace = false;
  bool prepareOnCommit = false;  // a held regular file: its mode and length change on commit()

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
constexpr std::string_view standardOutputShown = "standard output";

#ifdef O_PATH
// A directory that may be searched but not listed is still walked through.
constexpr int directoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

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

// aliasDescriptor is the descriptor of this process that an alias names, when
// it names one that is open here: /proc/<another pid>/fd/N is not ours.
std::optional<int> aliasDescriptor(std::string_view path) {
  std::string_view number;
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  if (startsWith(path, "/dev/fd/")) {
    number = path.substr(8);
  } else if (startsWith(path, "/proc/")) {
    const std::size_t slash = path.find('/', 6);
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view who = path.substr(6, slash - 6);
    if (who != "self" && who != "thread-self" && who != std::to_string(::getpid())) return std::nullopt;
    if (!startsWith(path.substr(slash), "/fd/")) return std::nullopt;
    number = path.substr(slash + 4);
  } else {
    return std::nullopt;
  }
  int fd = -1;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (ec != std::errc() || end != number.data() + number.size() || fd < 0) return std::nullopt;
  if (::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  return fd;
}

// A sticky directory that every user may write to is shared: /tmp and the like.
bool sharedDirectory(const struct stat& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

// The kernel's protected_symlinks / protected_fifos / protected_regular rule: in
// a shared directory only what the caller or the directory's owner put there is
// trusted.
bool trustedOwner(uid_t owner, const struct stat& dir) { return owner == ::geteuid() || owner == dir.st_uid; }

// A key file in a directory that every user may write to (sticky or not) is
// taken only from the caller, root or the directory's owner: anyone else could
// have put it there, or put it back, with a key of their own.
bool trustedKeyOwner(uid_t owner, const struct stat& dir) {
  return (dir.st_mode & S_IWOTH) == 0 || owner == ::geteuid() || owner == 0 || owner == dir.st_uid;
}

// ownerShown names a file's owner for messages: "nobody, uid 65534".
std::string ownerShown(uid_t uid) {
  std::string name;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    name = escapeControls(found->pw_name) + ", ";
  return name + "uid " + std::to_string(uid);
}

bool isKeyFile(const struct stat& st, std::span<const FileId> keys) {
  if (!S_ISREG(st.st_mode)) return false;
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return std::find(keys.begin(), keys.end(), id) != keys.end();
}

Error sharedOwnerError(std::string_view what, const std::string& path) {
  return Error{std::string(what) + " " + path + ": owned by another user in a shared directory"};
}

std::string randomSuffix() { return uniqueHex(8); }

// fitName cuts name to at most room bytes, at a boundary of UTF-8 characters,
// so that a temporary's name made from it stays within the file system's limit.
std::string fitName(std::string_view name, std::size_t room) {
  if (name.size() <= room) return std::string(name);
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::size_t nameLimit(int dirFd) {
  const long limit = ::fpathconf(dirFd, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// standardStreamFor is the standard output or error (open for writing) that is
// the file st, if either is.
std::optional<int> standardStreamFor(const struct stat& st) {
  for (int fd : {1, 2}) {
    struct stat stdSt {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &stdSt) == 0 &&
        stdSt.st_dev == st.st_dev && stdSt.st_ino == st.st_ino) {
      return fd;
    }
  }
  return std::nullopt;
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

// openHold makes the private, nameless file that holds an output until commit().
Result<File> openHold() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  const std::string shown = "temporary file in " + dir;
  int fd = -1;
#ifdef O_TMPFILE
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return File(fd, shown);
#endif
  // Without O_TMPFILE: a fresh name, removed at once (and by the interrupt
  // handler if one comes in between).
  int dirFd = ::open(dir.c_str(), directoryFlags);
  if (dirFd < 0) return std::unexpected(pathError("open", shown, errno));
  int err = 0;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    const std::string name = ".qorm2-hold." + randomSuffix();
    fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) {
      const int slot = trackTempFile(dirFd, name);
      ::unlinkat(dirFd, name.c_str(), 0);
      untrackTempFile(slot);
    } else if (err != EEXIST && err != EINTR) {
      break;
    }
  }
  ::close(dirFd);
  if (fd < 0) return std::unexpected(pathError("open", shown, err));
  return File(fd, shown);
}

// writeThrough makes fd, an open destination, the output: never the input,
// never another user's file in a shared directory (dir, when it was opened
// by name there), never a terminal when refused. A regular file gets Mode and
// is emptied first, but not one handed to us already open (`given`), which is
// written where it stands. With a hold all of that waits for commit().
Result<Replacement> writeThrough(std::unique_ptr<Replacement::State> state, int fd, bool given,
                                 const ReplaceOptions& options, const struct stat* dir) {
  File file(fd, state->shownPath);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("stat", state->shownPath, errno));
  if (dir != nullptr && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && sharedDirectory(*dir) &&
      !trustedOwner(st.st_uid, *dir)) {
    return std::unexpected(sharedOwnerError("refusing to write", state->shownPath));
  }
  if (options.RefuseTerminal && ::isatty(fd) == 1) {
    return std::unexpected(Error{"refusing to write " + state->shownPath +
                                 ": it is a terminal (redirect it to a file or a pipe)"});
  }
  const bool prepare = S_ISREG(st.st_mode) && !given;
  if (S_ISREG(st.st_mode) && options.Input &&
      options.Input->Device == static_cast<std::uint64_t>(st.st_dev) &&
      options.Input->Index == static_cast<std::uint64_t>(st.st_ino)) {
    return std::unexpected(Error{"refusing to overwrite the input " + state->shownPath});
  }
  state->inPlace = true;
  if (options.HoldUntilCommit) {
    auto hold = openHold();
    if (!hold) return std::unexpected(hold.error());
    state->file = std::move(*hold);
    state->destination = std::move(file);
    state->prepareOnCommit = prepare;
    return Replacement(std::move(state));
  }
  if (prepare) {
    // The mode first: a file that cannot take it is left as it was.
    if (::fchmod(fd, static_cast<mode_t>(state->mode)) != 0)
      return std::unexpected(pathError("chmod", state->shownPath, errno));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(pathError("truncate", state->shownPath, errno));
  }
  state->file = std::move(file);
  return Replacement(std::move(state));
}

// writeThroughDescriptor writes through our own descriptor n, as it was opened.
Result<Replacement> writeThroughDescriptor(std::unique_ptr<Replacement::State> state, int n,
                                           const ReplaceOptions& options) {
  if (options.TemporaryOnly)
    return std::unexpected(Error{"refusing to write " + state->shownPath + ": not a regular file"});
  const int flags = ::fcntl(n, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
    return std::unexpected(pathError("open", state->shownPath, EBADF));
  const int fd = ::fcntl(n, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(pathError("open", state->shownPath, errno));
  return writeThrough(std::move(state), fd, true, options, nullptr);
}

// openAlias opens a descriptor name that is not ours (another process's) as it is.
Result<Replacement> openAlias(std::unique_ptr<Replacement::State> state, const std::string& alias,
                              const ReplaceOptions& options) {
  if (auto n = aliasDescriptor(alias)) return writeThroughDescriptor(std::move(state), *n, options);
  if (options.TemporaryOnly)
    return std::unexpected(Error{"refusing to write " + state->shownPath + ": not a regular file"});
  int fd;
  do {
    fd = ::open(alias.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(state->mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", state->shownPath, errno));
  return writeThrough(std::move(state), fd, false, options, nullptr);
}

Result<Replacement> openInPlace(std::unique_ptr<Replacement::State> state, const ReplaceOptions& options,
                                const struct stat& dir) {
  int fd;
  do {
    fd = ::openat(state->dirFd, state->destName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(state->mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", state->shownPath, errno));
  return writeThrough(std::move(state), fd, false, options, &dir);
}

// Walk is where a path leads: the directory that holds its last element and
// that element's name, or a descriptor alias the path turned out to name.
struct Walk {
  int dirFd = -1;  // the caller closes it
  struct stat dirSt {};
  std::string dirShown;  // the directory as walked, for messages
  std::string name;
  bool exists = false;
  struct stat st {};  // the last element, when it exists (never a link)
  std::string alias;
};

// walkPath reaches path's last element one directory at a time from "/" or the
// working directory. A link anywhere on the way is followed, as the kernel
// would (a relative target from the link's own directory), only where the
// shared-directory rule trusts it; ".." is the real parent of where the walk is.
Result<Walk> walkPath(const std::string& path) {
  const std::string lastLexical = pathrules::baseName(path, posixStyle);
  if (path.back() == '/' || lastLexical == "." || lastLexical == "..")
    return std::unexpected(pathError("open", path, EISDIR));

  std::vector<std::string> pending;  // the elements still to walk, the next one last
  auto push = [&pending](std::string_view p) {
    std::vector<std::string> elements;
    for (std::size_t i = 0; i < p.size();) {
      const std::size_t slash = std::min(p.find('/', i), p.size());
      if (slash > i && p.substr(i, slash - i) != ".") elements.emplace_back(p.substr(i, slash - i));
      i = slash + 1;
    }
    pending.insert(pending.end(), elements.rbegin(), elements.rend());
  };
  auto rest = [&pending] {
    std::string joined;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) joined += "/" + *it;
    return joined;
  };

  Walk walk;
  auto fail = [&walk](Error error) -> Result<Walk> {
    if (walk.dirFd >= 0) ::close(walk.dirFd);
    return std::unexpected(std::move(error));
  };
  auto startAt = [&walk](bool absolute) {
    if (walk.dirFd >= 0) ::close(walk.dirFd);
    walk.dirFd = ::open(absolute ? "/" : ".", directoryFlags);
    walk.dirShown = absolute ? "/" : "";
    return walk.dirFd >= 0;
  };
  auto shownWith = [&walk](std::string_view element) {
    if (walk.dirShown.empty()) return std::string(element);
    return walk.dirShown + (walk.dirShown.back() == '/' ? "" : "/") + std::string(element);
  };

  if (!startAt(path[0] == '/')) return fail(pathError("open", path, errno));
  push(path);
  for (int hops = 0; !pending.empty();) {
    const std::string element = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (element == "..") {
      const int up = ::openat(walk.dirFd, "..", directoryFlags);
      if (up < 0) return fail(pathError("open", path, errno));
      ::close(walk.dirFd);
      walk.dirFd = up;
      walk.dirShown = shownWith("..");
      if (last) return fail(pathError("open", path, EISDIR));
      continue;
    }
    struct stat st {};
    if (::fstatat(walk.dirFd, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!last || errno != ENOENT) return fail(pathError("open", path, errno));
      walk.name = element;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > maxLinkHops) return fail(pathError("open", path, ELOOP));
      if (::fstat(walk.dirFd, &walk.dirSt) != 0) return fail(pathError("open", path, errno));
      const std::string linkShown = shownWith(element);
      if (sharedDirectory(walk.dirSt) && !trustedOwner(st.st_uid, walk.dirSt))
        return fail(sharedOwnerError("refusing to follow symlink",
                                     escapeControls(linkShown)));  // may come from a link
      int err = 0;
      const std::string target = readLinkAt(walk.dirFd, element, static_cast<std::size_t>(st.st_size), err);
      if (err != 0) return fail(pathError("readlink", linkShown, err));
      if (target.empty()) return fail(pathError("open", path, ENOENT));
      if (target[0] == '/') {
        // A name of an open descriptor leads to "pipe:[n]" and the like, no path.
        if (std::string full = pathrules::cleanPath(target + rest(), posixStyle); isStreamAlias(full)) {
          walk.alias = std::move(full);
          return walk;
        }
        if (!startAt(true)) return fail(pathError("open", path, errno));
      }
      push(target);
      // A last link to "/" or ".": a directory, where no file can be made.
      if (last && pending.empty()) return fail(pathError("open", path, EISDIR));
      continue;
    }
    if (last) {
      walk.name = element;
      walk.exists = true;
      walk.st = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(pathError("open", path, ENOTDIR));
    // O_NOFOLLOW | O_DIRECTORY: a link put in its place since the check fails here.
    const int next = ::openat(walk.dirFd, element.c_str(), directoryFlags | O_NOFOLLOW);
    if (next < 0) return fail(pathError("open", path, errno));
    ::close(walk.dirFd);
    walk.dirFd = next;
    walk.dirShown = shownWith(element);
  }
  if (::fstat(walk.dirFd, &walk.dirSt) != 0) return fail(pathError("open", path, errno));
  return walk;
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

bool writesStandardOutput(const std::string& path) {
  if (path == standardStreamPath) return true;
  struct stat out {};
  struct stat dest {};
  if (::fstat(1, &out) != 0) return false;
  if (auto n = aliasDescriptor(path)) {
    if (*n == 1) return true;
    if (::fstat(*n, &dest) != 0) return false;
  } else if (::stat(path.c_str(), &dest) != 0) {
    return false;
  }
  return dest.st_dev == out.st_dev && dest.st_ino == out.st_ino;
}

Replacement::Replacement(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;
Replacement::~Replacement() = default;

File& Replacement::file() noexcept { return state_->file; }
bool Replacement::inPlace() const noexcept { return state_->inPlace; }

Status refuseKeyDestination(const std::string& path, std::span<const FileId> keys) {
  if (keys.empty()) return {};
  struct stat st {};
  int rc;
  if (path == standardStreamPath) {
    rc = ::fstat(1, &st);
  } else if (auto n = aliasDescriptor(path)) {
    rc = ::fstat(*n, &st);
  } else {
    rc = ::stat(path.c_str(), &st);
  }
  if (rc != 0 || !isKeyFile(st, keys)) return {};
  const std::string shown = path == standardStreamPath ? std::string(standardOutputShown) : path;
  return fail("refusing to write " + shown + ": it is the run's key file");
}

Result<File> openKeyInput(const std::string& path) {
  if (path.empty()) return std::unexpected(pathError("open", path, ENOENT));
  auto openAs = [&path](int dirFd, const char* name, int flags) -> Result<File> {
    int fd;
    do {
      fd = ::openat(dirFd, name, flags | O_RDONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(pathError("open", path, errno));
    return File(fd, path);
  };
  // "<(command)" and the standard input: the caller's own descriptors.
  if (isStreamAlias(path)) return openAs(AT_FDCWD, path.c_str(), 0);
  auto walk = walkPath(path);
  if (!walk) return std::unexpected(walk.error());
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dirCloser{walk->dirFd};
  if (!walk->alias.empty()) return openAs(AT_FDCWD, walk->alias.c_str(), 0);
  if (!walk->exists) return std::unexpected(pathError("open", path, ENOENT));
  // Judged before the open: another user's FIFO would hold the run until they feed it.
  const struct stat& st = walk->st;
  if (!trustedKeyOwner(st.st_uid, walk->dirSt)) {
    return std::unexpected(Error{"refusing to read " + path + ": owned by another user (" +
                                 ownerShown(st.st_uid) + ") in a directory every user can write"});
  }
  // A regular file opens without waiting, so that a FIFO put in its place in
  // between never holds the run either; the caller's own FIFO waits for its
  // writer as it always has.
  auto file = openAs(walk->dirFd, walk->name.c_str(), O_NOFOLLOW | (S_ISREG(st.st_mode) ? O_NONBLOCK : 0));
  if (!file) return file;
  const int fd = static_cast<int>(file->handle());
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(pathError("stat", path, errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return std::unexpected(Error{"open " + path + ": replaced while it was being opened"});
  if (S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

namespace {

std::unique_ptr<Replacement::State> newState(const std::string& shownPath, const ReplaceOptions& options) {
  auto state = std::make_unique<Replacement::State>();
  state->shownPath = shownPath;
  state->mode = options.Mode & 07777;
  state->policy = options.Policy;
  state->takenMessage = options.TakenMessage;
  return state;
}

// beginAt begins the replacement of walk.name in walk.dirFd (which the state
// now owns); path is the destination as the caller gave it.
Result<Replacement> beginAt(std::unique_ptr<Replacement::State> state, const Walk& walk,
                            const std::string& path, const ReplaceOptions& options) {
  state->destName = walk.name;
  const struct stat& dirSt = walk.dirSt;
  const struct stat& st = walk.st;

  if (walk.exists) {
    if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && sharedDirectory(dirSt) &&
        !trustedOwner(st.st_uid, dirSt)) {
      return std::unexpected(sharedOwnerError("refusing to write", path));
    }
    if (!S_ISREG(st.st_mode)) {
      // Devices, FIFOs and terminals are written through (a directory then fails to open).
      if (options.TemporaryOnly || (options.HoldUntilCommit && S_ISDIR(st.st_mode)))
        return std::unexpected(Error{"refusing to write " + path + ": not a regular file"});
      return openInPlace(std::move(state), options, dirSt);
    }
    // A file that is our own standard output or error ("-out log >> log") is
    // written through that descriptor: replacing it would leave the descriptor
    // writing to a lost file, and reopening it would lose its offset and O_APPEND.
    if (!options.TemporaryOnly) {
      if (auto n = standardStreamFor(st)) return writeThroughDescriptor(std::move(state), *n, options);
    }
    if (options.Policy == CommitPolicy::NeverReplace) {
      if (!options.TakenMessage.empty()) return std::unexpected(Error{options.TakenMessage});
      return std::unexpected(pathError("open", path, EEXIST));
    }
  }

  // The temporary's name, shortened where the destination's leaves no room.
  const std::size_t limit = nameLimit(state->dirFd);
  int fd = -1;
  int err = 0;
  int slot = -1;
  std::string name;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    if (options.Naming == TempNaming::Hidden) {
      const std::string suffix = "." + randomSuffix();
      name = "." + fitName(state->destName, limit - 1 - suffix.size()) + suffix;
    } else {
      const std::string suffix = ".part_" + std::to_string(unixNanos());
      name = fitName(state->destName, limit - suffix.size()) + suffix;
    }
    // Tracked before it exists: an interrupt right after the creation would
    // otherwise leave the file behind (one before it finds nothing to remove).
    slot = trackTempFile(state->dirFd, name);
    fd = ::openat(state->dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(state->mode));
    err = fd < 0 ? errno : 0;
    if (fd < 0) {
      untrackTempFile(slot);
      slot = -1;
    }
    if (fd < 0 && err != EEXIST && err != EINTR) break;
  }
  state->tempShown = walk.dirShown.empty() ? name : pathrules::joinPath(walk.dirShown, name, posixStyle);
  const std::string& shown = options.Naming == TempNaming::Hidden ? path : state->tempShown;
  if (fd < 0) {
    // A directory that takes no new file (no write permission, read-only mount) can
    // still hold a writable file: then the only way is through that file.
    if (walk.exists && !options.TemporaryOnly && (err == EACCES || err == EPERM || err == EROFS))
      return openInPlace(std::move(state), options, dirSt);
    return std::unexpected(pathError("open", shown, err));
  }
  state->tempName = name;
  state->slot = slot;
  state->file = File(fd, shown);
  return Replacement(std::move(state));
}

}  // namespace

Result<Replacement> beginReplacement(const std::string& path, const ReplaceOptions& options) {
  // Whatever the destination turns out to be, a key of the run is never written.
  if (auto s = refuseKeyDestination(path, options.Keys); !s) return std::unexpected(s.error());
  auto state = newState(path, options);
  if (path.empty()) return std::unexpected(pathError("open", path, ENOENT));
  if (path == standardStreamPath) {
    state->shownPath = standardOutputShown;
    return writeThroughDescriptor(std::move(state), 1, options);
  }
  if (isStreamAlias(path)) return openAlias(std::move(state), path, options);

  auto walk = walkPath(path);
  if (!walk) return std::unexpected(walk.error());
  state->dirFd = walk->dirFd;
  if (!walk->alias.empty()) return openAlias(std::move(state), walk->alias, options);
  return beginAt(std::move(state), *walk, path, options);
}

Result<Replacement> beginReplacementAt(const Directory& dir, const std::string& name,
                                       const ReplaceOptions& options) {
  const std::string path = dir.pathOf(name);
  auto state = newState(path, options);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(pathError("open", path, name.empty() ? ENOENT : EINVAL));
  // A descriptor of the replacement's own, closed with it.
  state->dirFd = ::fcntl(static_cast<int>(dir.handle()), F_DUPFD_CLOEXEC, 3);
  if (state->dirFd < 0) return std::unexpected(pathError("open", path, errno));
  Walk walk;
  walk.dirShown = dir.path();
  walk.name = name;
  if (::fstat(state->dirFd, &walk.dirSt) != 0) return std::unexpected(pathError("open", path, errno));
  if (::fstatat(state->dirFd, name.c_str(), &walk.st, AT_SYMLINK_NOFOLLOW) == 0) {
    walk.exists = true;
    // A link here is never followed: it is a name that is taken, or that the commit replaces.
    if (S_ISLNK(walk.st.st_mode)) {
      if (options.Policy == CommitPolicy::NeverReplace) {
        if (!options.TakenMessage.empty()) return std::unexpected(Error{options.TakenMessage});
        return std::unexpected(pathError("open", path, EEXIST));
      }
      walk.exists = false;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(pathError("open", path, errno));
  }
  return beginAt(std::move(state), walk, path, options);
}

namespace {

Error terminalError(const std::string& shown) {
  return Error{"refusing to write " + shown + ": it is a terminal (redirect it to a file or a pipe)"};
}

// checkDescriptor is writeThroughDescriptor's refusals for our descriptor n.
Status checkDescriptor(int n, const std::string& shown, const ReplaceOptions& options) {
  if (options.TemporaryOnly) return fail("refusing to write " + shown + ": not a regular file");
  const int flags = ::fcntl(n, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return std::unexpected(pathError("open", shown, EBADF));
  if (options.RefuseTerminal && ::isatty(n) == 1) return std::unexpected(terminalError(shown));
  return {};
}

// isTerminalDevice opens the character device `name` in dirFd without making it
// the controlling terminal and without waiting, to ask whether it is a terminal.
bool isTerminalDevice(int dirFd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal;
}

}  // namespace

Status checkDestination(const std::string& path, const ReplaceOptions& options) {
  if (auto s = refuseKeyDestination(path, options.Keys); !s) return s;
  if (path.empty()) return std::unexpected(pathError("open", path, ENOENT));
  if (path == standardStreamPath) return checkDescriptor(1, std::string(standardOutputShown), options);
  std::string alias = path;
  if (!isStreamAlias(path)) {
    auto walk = walkPath(path);
    if (!walk) return std::unexpected(walk.error());
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{walk->dirFd};
    if (walk->alias.empty()) {
      if (!walk->exists) return {};
      const struct stat& st = walk->st;
      const struct stat& dirSt = walk->dirSt;
      if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && sharedDirectory(dirSt) &&
          !trustedOwner(st.st_uid, dirSt)) {
        return std::unexpected(sharedOwnerError("refusing to write", path));
      }
      if (!S_ISREG(st.st_mode)) {
        if (options.TemporaryOnly || (options.HoldUntilCommit && S_ISDIR(st.st_mode)))
          return fail("refusing to write " + path + ": not a regular file");
        if (S_ISDIR(st.st_mode)) return std::unexpected(pathError("open", path, EISDIR));
        if (options.RefuseTerminal && S_ISCHR(st.st_mode) && isTerminalDevice(walk->dirFd, walk->name))
          return std::unexpected(terminalError(path));
        return {};
      }
      if (!options.TemporaryOnly) {
        if (auto n = standardStreamFor(st)) return checkDescriptor(*n, path, options);
      }
      if (options.Policy == CommitPolicy::NeverReplace) {
        if (!options.TakenMessage.empty()) return fail(options.TakenMessage);
        return std::unexpected(pathError("open", path, EEXIST));
      }
      return {};
    }
    alias = walk->alias;
  }
  if (auto n = aliasDescriptor(alias)) return checkDescriptor(*n, path, options);
  if (options.TemporaryOnly) return fail("refusing to write " + path + ": not a regular file");
  return {};  // another process's descriptor: judged when it is opened
}

namespace {

// releaseHold writes what the hold kept to the destination, from its start.
Status releaseHold(Replacement::State& s, const std::function<void(std::uint64_t)>& released) {
  const int dest = static_cast<int>(s.destination.handle());
  if (s.prepareOnCommit) {
    if (::fchmod(dest, static_cast<mode_t>(s.mode)) != 0)
      return std::unexpected(pathError("chmod", s.shownPath, errno));
    if (::ftruncate(dest, 0) != 0) return std::unexpected(pathError("truncate", s.shownPath, errno));
  }
  const int hold = static_cast<int>(s.file.handle());
  if (::lseek(hold, 0, SEEK_SET) != 0) return std::unexpected(pathError("seek", s.file.path(), errno));
  auto buffer = SecretBytes::tryAllocate(std::size_t{1} << 20);
  if (!buffer) return std::unexpected(buffer.error());
  std::uint64_t done = 0;
  for (;;) {
    auto n = readFill(s.file, buffer->span());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = writeAll(s.destination, buffer->view().first(*n)); !w) return w;
    done += *n;
    if (released) released(done);
    if (*n < buffer->size()) break;
  }
  (void)closeFile(s.file);
  return closeFile(s.destination);
}

}  // namespace

Status Replacement::commit(const std::function<void(std::uint64_t)>& released) {
  State& s = *state_;
  if (s.inPlace) return s.destination.isOpen() ? releaseHold(s, released) : closeFile(s.file);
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
    if (err == EEXIST && !s.takenMessage.empty()) return failWith(Error{s.takenMessage});
    return failWith(Error{"rename " + s.tempShown + " " + s.shownPath + ": " + osErrorText(err)});
  }
  s.tempName.clear();
  untrackTempFile(s.slot);
  s.slot = -1;
  // Best effort: the rename is already visible. (The walk's descriptor may not
  // be open for reading, which fsync needs.)
  if (int dir = ::openat(s.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace qorm2
