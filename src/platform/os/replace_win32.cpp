// Output replacement on Windows, through the wide-character API so that every
// path is taken as UTF-8 and reaches Windows as UTF-16, in its extended-length
// form (any length). Windows has no sticky shared directories; links are
// followed by the system as it opens them. What is created here gets the
// owner-only (or, for 0644, public-read) DACL of win32_security.h at creation,
// and the rename carries it over the destination; a file written in place keeps
// the access its user gave it.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/directory.h"
#include "platform/os/path_rules.h"
#include "platform/os/process_guard.h"
#include "platform/os/replace.h"
#include "platform/os/unique_name.h"
#include "platform/os/win32_path.h"
#include "platform/os/win32_security.h"
#include "platform/os/win32_text.h"

namespace qorm2 {

struct Replacement::State {
  File file;
  File destination;              // with a hold: the destination, written on commit()
  bool prepareOnCommit = false;  // a held file on disk: emptied on commit()
  std::string destPath;          // the destination, links resolved
  std::string tempPath;          // empty once gone or committed
  std::string shownPath;         // the destination as the caller gave it
  unsigned mode = 0600;
  CommitPolicy policy = CommitPolicy::ReplaceExisting;
  std::string takenMessage;  // under NeverReplace, when the name is taken
  int slot = -1;
  bool inPlace = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    (void)closeFile(file);
    discardTemp();
  }
  void discardTemp() noexcept {
    if (!tempPath.empty()) DeleteFileW(win32::fsPath(tempPath).c_str());
    tempPath.clear();
    untrackTempFile(slot);
    slot = -1;
  }
};

namespace {

using pathrules::windowsStyle;

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) noexcept : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  HANDLE get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

struct Destination {
  std::string path;  // links resolved when the destination exists
  bool inPlace = false;
  bool exists = false;
  bool regular = false;
  bool directory = false;
  HANDLE stream = nullptr;  // our own standard output or error, when it is this file
};

// resolveDestination opens an existing destination (following links) to learn what
// it is: devices, pipes, consoles, directories and our own standard streams are
// written in place; a regular file is replaced at its final, link-free path.
Destination resolveDestination(const std::string& path) {
  Destination dest{path, false, false, false};
  if (win32::isDeviceName(path)) {
    dest.inPlace = dest.exists = true;
    return dest;
  }
  Handle h(CreateFileW(win32::fsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return dest;  // missing (or unreadable): creating it reports the reason
  dest.exists = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    dest.inPlace = true;
    dest.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return dest;
  }
  dest.regular = true;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE stdHandle = GetStdHandle(which);
    BY_HANDLE_FILE_INFORMATION stdInfo{};
    if (stdHandle != nullptr && stdHandle != INVALID_HANDLE_VALUE &&
        GetFileType(stdHandle) == FILE_TYPE_DISK && GetFileInformationByHandle(stdHandle, &stdInfo) &&
        sameFile(info, stdInfo)) {
      dest.inPlace = true;
      dest.stream = stdHandle;
      return dest;
    }
  }
  wchar_t buffer[32768];
  DWORD n = GetFinalPathNameByHandleW(h.get(), buffer, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < 32768) dest.path = win32::narrow(std::wstring_view(buffer, n));
  return dest;
}

std::string randomSuffix();

// openHold makes the private file that holds an output until commit(): in the
// user's temporary folder, the user's alone from its creation, and deleted by
// the system when closed, however the process ends.
Result<File> openHold() {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH)
    return std::unexpected(win32::pathError("open", "temporary file", GetLastError()));
  const std::string dirText = win32::narrow(std::wstring_view(dir, n));
  const std::string shown = "temporary file in " + dirText;
  auto security = win32::CreationSecurity::forFile(0600);
  if (!security) return std::unexpected(wrap("open " + shown, security.error()));
  SECURITY_ATTRIBUTES attributes = security->attributes();
  DWORD err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path =
        pathrules::joinPath(dirText, ".qorm2-hold." + randomSuffix(), pathrules::windowsStyle);
    HANDLE h = CreateFileW(win32::fsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(h), shown);
    err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected(win32::pathError("open", shown, err));
}

// writeThrough makes h, an open destination, the output (see the POSIX twin):
// never the input, never a console when refused; a file on disk is emptied
// first unless it was handed to us open (`given`); with a hold, on commit().
Result<Replacement> writeThrough(std::unique_ptr<Replacement::State> state, HANDLE h, bool given,
                                 const ReplaceOptions& options) {
  File file(reinterpret_cast<std::intptr_t>(h), state->shownPath);
  DWORD consoleMode = 0;
  if (options.RefuseTerminal && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &consoleMode)) {
    return std::unexpected(Error{"refusing to write " + state->shownPath +
                                 ": it is a terminal (redirect it to a file or a pipe)"});
  }
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  if (disk) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (options.Input && GetFileInformationByHandle(h, &info) && idOf(info) == *options.Input)
      return std::unexpected(Error{"refusing to overwrite the input " + state->shownPath});
  }
  state->inPlace = true;
  if (options.HoldUntilCommit) {
    auto hold = openHold();
    if (!hold) return std::unexpected(hold.error());
    state->file = std::move(*hold);
    state->destination = std::move(file);
    state->prepareOnCommit = disk && !given;
    return Replacement(std::move(state));
  }
  if (disk && !given && !SetEndOfFile(h))
    return std::unexpected(win32::pathError("truncate", state->shownPath, GetLastError()));
  state->file = std::move(file);
  return Replacement(std::move(state));
}

// writeThroughHandle writes through a duplicate of our own standard handle, as it was opened.
Result<Replacement> writeThroughHandle(std::unique_ptr<Replacement::State> state, HANDLE stream,
                                       const ReplaceOptions& options) {
  if (options.TemporaryOnly)
    return std::unexpected(Error{"refusing to write " + state->shownPath + ": not a regular file"});
  HANDLE dup = INVALID_HANDLE_VALUE;
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), stream, GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return std::unexpected(win32::pathError("open", state->shownPath, ERROR_INVALID_HANDLE));
  return writeThrough(std::move(state), dup, true, options);
}

Result<Replacement> openInPlace(std::unique_ptr<Replacement::State> state, const std::string& target,
                                const ReplaceOptions& options, const win32::CreationSecurity& security) {
  // The descriptor applies only if the file has gone meanwhile and is created anew.
  SECURITY_ATTRIBUTES attributes = security.attributes();
  HANDLE h = CreateFileW(win32::fsPath(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(win32::pathError("open", state->shownPath, GetLastError()));
  return writeThrough(std::move(state), h, false, options);
}

std::string randomSuffix() { return uniqueHex(8); }

// A scanner, the search indexer or a backup agent may hold the destination (or
// the new file) open for a moment; the move then fails with one of these.
bool transientMoveError(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

std::optional<FileId> fileIdOf(File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.isOpen() || !GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.handle()), &info))
    return std::nullopt;
  return idOf(info);
}

bool writesStandardOutput(const std::string& path) {
  if (path == standardStreamPath) return true;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  BY_HANDLE_FILE_INFORMATION outInfo{};
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(out, &outInfo)) {
    return false;
  }
  const auto id = fileIdOfPath(path);
  return id && *id == idOf(outInfo);
}

std::optional<FileId> fileIdOfPath(const std::string& path) {
  Handle h(CreateFileW(win32::fsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return idOf(info);
}

Replacement::Replacement(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;
Replacement::~Replacement() = default;

File& Replacement::file() noexcept { return state_->file; }
bool Replacement::inPlace() const noexcept { return state_->inPlace; }

Status refuseKeyDestination(const std::string& path, std::span<const FileId> keys) {
  if (keys.empty()) return {};
  std::optional<FileId> id;
  if (path == standardStreamPath) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    BY_HANDLE_FILE_INFORMATION info{};
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(out, &info)) {
      id = idOf(info);
    }
  } else {
    id = fileIdOfPath(path);
  }
  if (!id || std::find(keys.begin(), keys.end(), *id) == keys.end()) return {};
  const std::string shown = path == standardStreamPath ? std::string("standard output") : path;
  return fail("refusing to write " + shown + ": it is the run's key file");
}

// Windows has no sticky shared directories for another user to plant a key in.
Result<File> openKeyInput(const std::string& path) { return openForRead(path); }

Result<Replacement> beginReplacement(const std::string& path, const ReplaceOptions& options) {
  // Whatever the destination turns out to be, a key of the run is never written.
  if (auto s = refuseKeyDestination(path, options.Keys); !s) return std::unexpected(s.error());
  auto state = std::make_unique<Replacement::State>();
  state->shownPath = path;
  state->mode = options.Mode & 07777;
  state->policy = options.Policy;
  state->takenMessage = options.TakenMessage;
  if (path == standardStreamPath) {
    state->shownPath = "standard output";
    return writeThroughHandle(std::move(state), GetStdHandle(STD_OUTPUT_HANDLE), options);
  }
  const Destination dest = resolveDestination(path);
  state->destPath = dest.path;
  if (dest.inPlace &&
      ((options.TemporaryOnly && !dest.regular) || (options.HoldUntilCommit && dest.directory)))
    return std::unexpected(Error{"refusing to write " + path + ": not a regular file"});
  // Nothing is created without its descriptor: failing to build one creates nothing.
  auto security = win32::CreationSecurity::forFile(state->mode);
  if (!security) return std::unexpected(wrap("open " + path, security.error()));
  if (dest.inPlace && !options.TemporaryOnly && dest.stream != nullptr)
    return writeThroughHandle(std::move(state), dest.stream, options);
  if (dest.inPlace && !options.TemporaryOnly)
    return openInPlace(std::move(state), dest.path, options, *security);
  if (dest.exists && options.Policy == CommitPolicy::NeverReplace) {
    if (!options.TakenMessage.empty()) return std::unexpected(Error{options.TakenMessage});
    return std::unexpected(win32::pathError("open", path, ERROR_FILE_EXISTS));
  }

  const std::string dir = pathrules::dirName(dest.path, windowsStyle);
  const std::string base = pathrules::baseName(dest.path, windowsStyle);
  std::string tempPath;
  HANDLE temp = INVALID_HANDLE_VALUE;
  DWORD createErr = 0;
  SECURITY_ATTRIBUTES attributes = security->attributes();
  for (int attempt = 0; attempt < 16 && temp == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string name = options.Naming == TempNaming::Hidden
                                 ? "." + base.substr(0, 200) + "." + randomSuffix()
                                 : base + ".part_" + std::to_string(unixNanos());
    tempPath = pathrules::joinPath(dir, name, windowsStyle);
    // CREATE_NEW never opens anything that already exists, a link included.
    // FILE_SHARE_DELETE lets the interrupt handler remove it while it is open.
    temp = CreateFileW(win32::fsPath(tempPath).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, &attributes,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    createErr = temp == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (temp == INVALID_HANDLE_VALUE && createErr != ERROR_FILE_EXISTS && createErr != ERROR_ALREADY_EXISTS)
      break;
  }
  const std::string shown = options.Naming == TempNaming::Hidden ? path : tempPath;
  if (temp == INVALID_HANDLE_VALUE) {
    // A folder that takes no new file can still hold a writable file.
    if (dest.exists && !options.TemporaryOnly &&
        (createErr == ERROR_ACCESS_DENIED || createErr == ERROR_WRITE_PROTECT)) {
      return openInPlace(std::move(state), dest.path, options, *security);
    }
    return std::unexpected(win32::pathError("open", shown, createErr));
  }
  state->tempPath = tempPath;
  state->slot = trackTempFile(-1, tempPath);
  state->file = File(reinterpret_cast<std::intptr_t>(temp), shown);
  return Replacement(std::move(state));
}

Status checkDestination(const std::string& path, const ReplaceOptions& options) {
  if (auto s = refuseKeyDestination(path, options.Keys); !s) return s;
  auto terminal = [&](const std::string& shown) -> Status {
    return fail("refusing to write " + shown + ": it is a terminal (redirect it to a file or a pipe)");
  };
  if (path == standardStreamPath) {
    const std::string shown = "standard output";
    if (options.TemporaryOnly) return fail("refusing to write " + shown + ": not a regular file");
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
      return std::unexpected(win32::pathError("open", shown, ERROR_INVALID_HANDLE));
    DWORD consoleMode = 0;
    if (options.RefuseTerminal && GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &consoleMode))
      return terminal(shown);
    return {};
  }
  const Destination dest = resolveDestination(path);
  if (dest.inPlace &&
      ((options.TemporaryOnly && !dest.regular) || (options.HoldUntilCommit && dest.directory)))
    return fail("refusing to write " + path + ": not a regular file");
  if (dest.directory) return std::unexpected(win32::pathError("open", path, ERROR_ACCESS_DENIED));
  if (!dest.exists) {
    // The folder it would go in must be there.
    const std::string dir = pathrules::dirName(path, windowsStyle);
    const DWORD attributes = GetFileAttributesW(win32::fsPath(dir.empty() ? "." : dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return std::unexpected(win32::pathError("open", path, GetLastError()));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return std::unexpected(win32::pathError("open", path, ERROR_PATH_NOT_FOUND));
    return {};
  }
  if (!dest.inPlace && options.Policy == CommitPolicy::NeverReplace) {
    if (!options.TakenMessage.empty()) return fail(options.TakenMessage);
    return std::unexpected(win32::pathError("open", path, ERROR_FILE_EXISTS));
  }
  return {};  // a device or console by name is judged when it is opened
}

namespace {

// releaseHold writes what the hold kept to the destination, from its start.
Status releaseHold(Replacement::State& s, const std::function<void(std::uint64_t)>& released) {
  HANDLE dest = reinterpret_cast<HANDLE>(s.destination.handle());
  if (s.prepareOnCommit && !SetEndOfFile(dest))
    return std::unexpected(win32::pathError("truncate", s.shownPath, GetLastError()));
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(s.file.handle()), start, nullptr, FILE_BEGIN))
    return std::unexpected(win32::pathError("seek", s.file.path(), GetLastError()));
  auto buffer = SecretBytes::tryAllocate(std::size_t{1} << 20);
  if (!buffer) return std::unexpected(buffer.error());
  std::uint64_t done = 0;
  for (;;) {
    auto n = readFill(s.file, buffer->span());
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      if (auto w = writeAll(s.destination, buffer->view().first(*n)); !w) return w;
      done += *n;
      if (released) released(done);
    }
    if (*n < buffer->size()) break;
  }
  (void)closeFile(s.file);
  return closeFile(s.destination);
}

}  // namespace

Status Replacement::commit(const std::function<void(std::uint64_t)>& released) {
  State& s = *state_;
  if (s.inPlace) return s.destination.isOpen() ? releaseHold(s, released) : closeFile(s.file);
  if (s.tempPath.empty()) return fail("commit " + s.shownPath + ": already committed");
  auto failWith = [&](Error error) -> Status {
    (void)closeFile(s.file);
    s.discardTemp();
    return std::unexpected(std::move(error));
  };
  if (auto st = syncFile(s.file); !st) return failWith(st.error());
  if (auto st = closeFile(s.file); !st) return failWith(st.error());
  const std::wstring from = win32::fsPath(s.tempPath);
  const std::wstring to = win32::fsPath(s.destPath);
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (s.policy == CommitPolicy::ReplaceExisting) flags |= MOVEFILE_REPLACE_EXISTING;
  // Up to about 2 s in growing pauses (10, 20, 40 ... 320 ms) for a holder to let go.
  DWORD err = 0;
  DWORD pause = 10;
  for (DWORD waited = 0;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
      err = 0;
      break;
    }
    err = GetLastError();
    if (!transientMoveError(err) || waited >= 2000) break;
    Sleep(pause);
    waited += pause;
    pause = pause < 320 ? pause * 2 : pause;
  }
  if ((err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) && !s.takenMessage.empty())
    return failWith(Error{s.takenMessage});
  if (err != 0)
    return failWith(Error{"rename " + s.tempPath + " " + s.shownPath + ": " + win32::systemMessage(err)});
  s.tempPath.clear();
  untrackTempFile(s.slot);
  s.slot = -1;
  // Windows has no permission bits; a mode without the owner's write bit means read-only.
  if ((s.mode & 0200) == 0) SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY);
  return {};
}

Result<Replacement> beginReplacementAt(const Directory& dir, const std::string& name,
                                       const ReplaceOptions& options) {
  // The open directory cannot be renamed or removed while it is held: its path leads to it.
  return beginReplacement(dir.pathOf(name), options);
}

}  // namespace qorm2
