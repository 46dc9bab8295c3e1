#include "watch/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "container/container.h"
#include "platform/crypto/random.h"
#include "platform/memory.h"
#include "platform/os/clock.h"
#include "platform/os/directory.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/process_guard.h"
#include "platform/os/replace.h"
#include "platform/text/escape.h"
#include "stream/stream.h"
#include "watch/claim.h"

namespace qorm2 {
namespace {

// skippedName: hidden files, sealed outputs and the temporary files of a
// stream open in progress are never sealed (exact, case-sensitive tests).
bool skippedName(std::string_view name) {
  return name.starts_with('.') || name.ends_with(".qorm2") || name.ends_with(".qorm2s") ||
         name.find(".part_") != std::string_view::npos;
}

// randomSuffix is 16 hex digits, different on every call in every process:
// 48 random bits of this process's own and a count, which comes round again
// only long after the file it named was gone. It names files moved aside,
// which must never meet another watcher's (any machine's) at the same moment.
std::string randomSuffix() {
  static const std::uint64_t processPart = [] {
    std::array<std::uint8_t, 6> bytes{};
    std::uint64_t v = static_cast<std::uint64_t>(unixNanos());
    if (randomFill(bytes)) {
      v = 0;
      for (std::uint8_t b : bytes) v = v << 8 | b;
    }
    return v << 16;
  }();
  static std::atomic<std::uint16_t> count{0};
  const std::uint64_t v = processPart ^ count.fetch_add(1);
  static const char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 16; ++i) out[i] = hex[(v >> (60 - 4 * i)) & 15];
  return out;
}

// privateName is a hidden name for moving `name` aside in the same folder:
// ".<name, cut to 200 bytes>.<what>.<16 hex digits>", within 255 bytes.
std::string privateName(const std::string& name, std::string_view what) {
  return "." + name.substr(0, 200) + "." + std::string(what) + "." + randomSuffix();
}

// Source is an inbox file as it was when a worker opened it.
struct Source {
  const Directory& dir;
  std::string name;
  File file;
  FileStatus opened;
  std::optional<FileId> id;
};

bool sameContentStamp(const FileStatus& now, const FileStatus& before) {
  return now.Size == before.Size && now.ModifiedNs == before.ModifiedNs;
}

// stillSource tells whether the inbox entry `name` of source.dir is the file
// that was opened, with the size and modification time it had then. On a
// share the entry is opened anew and asked past the caches: the open file's
// own attributes are those of its opening time there.
bool stillSource(Source& source, const std::string& name, bool onShare) {
  if (onShare) {
    auto again = openInboxFile(source.dir, name);
    if (!again) return false;
    auto now = freshStatusOf(*again);
    return now && sameContentStamp(*now, source.opened) && (!source.id || fileIdOf(*again) == source.id);
  }
  auto byName = statAt(source.dir, name);
  auto byFile = fileStatusOf(source.file);
  if (!byName || !byFile || !sameContentStamp(*byName, source.opened) ||
      !sameContentStamp(*byFile, source.opened))
    return false;
  return !source.id || fileIdAt(source.dir, name) == source.id;
}

// untouched is true while the source's name still leads to the file that was
// opened, neither changed size or modification time, as many bytes were read
// as it holds (when `read` is given), and no process on this machine has it
// open for writing. A file that vanished, was replaced or is still being
// written is not.
bool untouched(Source& source, bool onShare, std::optional<std::int64_t> read = std::nullopt) {
  if (read && *read != source.opened.Size) return false;
  if (!stillSource(source, source.name, onShare)) return false;
  return checkForWriters(source.file) != WriterCheck::WriterOpen;
}

// putBack returns a file of dir moved aside to `aside` to its name, or, when a
// new file took that name meanwhile, to a name of its own beside it: it is
// never deleted nor left hidden if it can be helped.
void putBack(const Directory& dir, const std::string& aside, const std::string& name) {
  if (renameNoReplace(dir, aside, name)) return;
  (void)renameNoReplace(dir, aside, name + ".kept." + randomSuffix());
}

// removeSealedSource deletes a sealed source. The name is first moved to a
// private one, and the file found there deleted only when it is the one that
// was sealed, unchanged: a file renamed into the inbox under that name in the
// meantime is put back, never deleted unsealed. A stop (TERM, INT, HUP, QUIT)
// in between waits for the step to end; only SIGKILL there leaves the source as
// ".<name>.sealed.<hex>" (its output exists); no later scan touches it, since
// another watcher's removal in progress looks the same.
void removeSealedSource(Source& source, bool onShare) {
  // A stop that comes between the move and the delete waits for it: the
  // plaintext is never left under a hidden name.
  const InterruptsDeferred whole;
  const std::string aside = privateName(source.name, "sealed");
  // A plain rename: a link would give the file another inode on some file systems.
  if (!renameFile(source.dir, source.name, aside)) return;  // gone already, or not ours to move
  if (!stillSource(source, aside, onShare) || checkForWriters(source.file) == WriterCheck::WriterOpen) {
    putBack(source.dir, aside, source.name);
    return;
  }
  // Closed first: FUSE file systems keep a deleted file that is still open
  // under a hidden name until it is closed.
  (void)closeFile(source.file);
  (void)removeAt(source.dir, aside);
}

// headOf is up to the first 4 KiB of a file: enough to hold a stream header's
// or a container's random salt and nonce, which no other output shares.
constexpr std::size_t outputHeadBytes = 4096;

std::optional<std::string> headOf(const Directory& dir, const std::string& name) {
  auto file = openForReadAt(dir, name);
  if (!file) return std::nullopt;
  std::string head(outputHeadBytes, '\0');
  auto n = readFill(*file, MutableByteView(reinterpret_cast<std::uint8_t*>(head.data()), head.size()));
  if (!n) return std::nullopt;
  head.resize(*n);
  return head;
}

// withdrawOutput removes an output this watcher committed, only while the name
// still leads to it: the output is moved aside and checked there, by its inode
// where the commit kept it, or else by its first bytes (`head`, or, when none
// is given, those the name held a moment before the move), which survive a
// commit that had to link the file into place.
void withdrawOutput(const Directory& outDir, const std::string& outName,
                    const std::optional<FileId>& committed, std::optional<std::string> head) {
  const bool sameInode = committed && fileIdAt(outDir, outName) == committed;
  if (!sameInode && !head) head = headOf(outDir, outName);
  const std::string aside = privateName(outName, "withdrawn");
  if (!renameFile(outDir, outName, aside)) return;
  const bool ours = sameInode ? fileIdAt(outDir, aside) == committed : head && headOf(outDir, aside) == head;
  if (ours) {
    (void)removeAt(outDir, aside);
  } else {
    putBack(outDir, aside, outName);
  }
}

struct ScanSettings {
  const Directory& inbox;
  const Directory& outDir;
  ByteView masterKey;
  const WatchOptions& options;
  const WatchOutput& output;
  bool onShare;
  ShareClock& inboxClock;
  ShareClock& outClock;
};

struct Sealed {
  std::string line;
  Source source;
  std::optional<Claim> claim;  // let go once the source is dealt with
};

// Outcome of one entry: sealed, passed over in silence (nothing set), or not
// sealable for a reason worth a line (failure).
struct Outcome {
  std::optional<Sealed> sealed;
  std::string failure;
};

Outcome failed(const Error& error) { return Outcome{std::nullopt, error.message}; }

// sealEntry seals one inbox entry. The output is committed only under a name
// that is still free: when another watcher got there first, that watcher owns
// the file and its source, and this one drops its temporary file and touches
// nothing else. Failures that come from another watcher or a writer at work
// (the file gone, the output's name taken, the file changing) are silent.
Outcome sealEntry(const ScanSettings& scan, const std::string& name) {
  const bool onShare = scan.onShare;
  // Another machine's watcher is at it: one look, where opening the file and
  // trying to claim it would take several round trips to the server.
  if (onShare && Claim::seemsTaken(scan.outDir, name, scan.outClock)) return {};
  // Only regular files, checked on the opened file: reading a FIFO would stall
  // the scan, and another user's link must not lead the watcher to files only
  // it may read.
  auto input = openInboxFile(scan.inbox, name);
  if (!input)
    return nameIsGone(scan.inbox, name) ? Outcome{} : failed(input.error());  // another watcher took it
  auto opened = onShare ? freshStatusOf(*input) : fileStatusOf(*input);
  if (!opened) return failed(opened.error());
  Source source{scan.inbox, name, std::move(*input), *opened, std::nullopt};
  source.id = fileIdOf(source.file);

  const bool streamed = source.opened.Size > watchStreamThreshold;
  const std::string outName = name + (streamed ? ".qorm2s" : ".qorm2");
  if (existsAt(scan.outDir, outName)) return {};  // a dangling link counts: it is never written through
  // A writer on another machine may still be at it: only a file left alone for
  // the settle time is finished.
  if (onShare && !settledFor(source.opened.ModifiedNs, scan.inboxClock.nowNs(), scan.options.SettleSeconds))
    return {};
  // Still being written: a later scan takes it once its writer closed it.
  if (checkForWriters(source.file) == WriterCheck::WriterOpen) return {};
  // Another watcher on this inbox is sealing it right now: sealing it here too
  // would only lose the race to commit. The lock goes with the descriptor.
  if (tryLockFile(source.file) == FileLock::HeldByOther) return {};
  std::optional<Claim> claim;
  if (onShare) {
    auto taken = Claim::take(scan.outDir, name, scan.outClock);
    if (!taken) return failed(taken.error());
    if (!*taken) return {};  // another watcher's
    claim = std::move(**taken);
    // Another watcher may have sealed it and let its claim go since the check above.
    if (existsAt(scan.outDir, outName)) return {};
  }
  ReplaceOptions options;
  options.Mode = 0600;
  options.Naming = streamed ? TempNaming::PartSuffix : TempNaming::Hidden;
  options.Policy = CommitPolicy::NeverReplace;
  options.TemporaryOnly = true;
  options.Input = source.id;
  auto output = beginReplacementAt(scan.outDir, outName, options);
  if (!output) return existsAt(scan.outDir, outName) ? Outcome{} : failed(output.error());
  // From here every early return drops the output, which removes its temporary file.

  const std::string shownName = escapeControls(name);
  std::string line;
  std::int64_t read = 0;
  std::string container;  // a container's text, whose first bytes identify its output
  if (streamed) {
    SharedProgress::Run run(scan.output.Progress);
    ProgressFn shown = run.fn();
    ProgressFn progress = shown;
    if (claim) {
      progress = [&claim, &shown](std::uint64_t done, std::uint64_t total) {
        claim->keepAlive();
        if (shown) shown(done, total);
      };
    }
    auto sealed =
        sealStreamInto(source.file, name, output->file(), scan.masterKey, watchStreamChunkSize, progress);
    if (!sealed) return untouched(source, onShare) ? failed(sealed.error()) : Outcome{};
    read = sealed->Bytes;
    line = fmt::format("[WATCH] Stream-sealed {} -> {} ({} chunks, {} bytes)\n", shownName,
                       escapeControls(outName), sealed->Frames, sealed->Bytes);
  } else {
    auto plaintext = readFileSecret(source.file);
    if (!plaintext) return untouched(source, onShare) ? failed(plaintext.error()) : Outcome{};
    read = static_cast<std::int64_t>(plaintext->size());
    auto sealed = sealQorm2(*plaintext, scan.masterKey, {name, watchPadBucket, std::nullopt});
    plaintext->reset();
    if (!sealed) return failed(sealed.error());
    container = std::move(*sealed);
    if (auto s = writeAll(output->file(), asBytes(container)); !s) return failed(s.error());
    line = fmt::format("[WATCH] Sealed {} -> {} ({} bytes)\n", shownName, escapeControls(outName),
                       container.size());
  }

  // A file that changed while it was read was sealed short: its output is never
  // shown, and a later scan seals the finished file.
  if (!untouched(source, onShare, read)) return {};
  if (claim) claim->keepAlive();
  const std::optional<FileId> committed = fileIdOf(output->file());
  if (auto s = output->commit(); !s) {
    return existsAt(scan.outDir, outName) ? Outcome{} : failed(s.error());  // taken: another watcher's output
  }
  if (!untouched(source, onShare, read)) {
    std::optional<std::string> head;
    if (!streamed) head = container.substr(0, outputHeadBytes);
    withdrawOutput(scan.outDir, outName, committed, std::move(head));
    return {};
  }
  return Outcome{Sealed{std::move(line), std::move(source), std::move(claim)}, {}};
}

// OrderedLines hands the lines of a scan to the sink in the order of their
// entries, each as soon as it and every entry before it are finished.
class OrderedLines {
 public:
  OrderedLines(std::size_t count, const LineSink& sink) : finished_(count), lines_(count), sink_(sink) {}

  void finish(std::size_t index, std::optional<std::string> line) {
    std::lock_guard lock(mutex_);
    finished_[index] = true;
    lines_[index] = std::move(line);
    for (; next_ < finished_.size() && finished_[next_]; ++next_) {
      if (lines_[next_]) sink_(*lines_[next_]);
      lines_[next_].reset();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<bool> finished_;
  std::vector<std::optional<std::string>> lines_;
  std::size_t next_ = 0;
  const LineSink& sink_;
};

bool stopped(const WatchOutput& output) { return output.Stop != nullptr && output.Stop->load(); }

}  // namespace

namespace {

// causeOf is what stays of an error text from one attempt to the next: the
// step that failed and the system's reason ("rename" and "file name too
// long"), without the paths, which may name a temporary file of that attempt.
std::string causeOf(std::string_view reason) {
  const std::size_t step = reason.find(' ');
  const std::size_t why = reason.rfind(": ");
  if (step == std::string_view::npos || why == std::string_view::npos) return std::string(reason);
  return std::string(reason.substr(0, step)) + ": " + std::string(reason.substr(why + 2));
}

}  // namespace

bool FailureLog::knows(const std::string& name) {
  std::lock_guard lock(mutex_);
  return files_.contains(name);
}

bool FailureLog::due(const std::string& name, const std::optional<FileStamp>& stamp, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(name);
  return it == files_.end() || it->second.stamp != stamp || nowMs >= it->second.retryAtMs;
}

void FailureLog::note(const std::string& name, const std::optional<FileStamp>& stamp,
                      const std::string& reason, std::int64_t nowMs, const LineSink& warn) {
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    const std::string cause = causeOf(reason);
    auto [it, added] = files_.try_emplace(name);
    Noted& noted = it->second;
    const auto id = [](const std::optional<FileStamp>& s) { return s ? s->Id : std::nullopt; };
    report = added || id(noted.stamp) != id(stamp) || noted.cause != cause;
    const bool again = !added && noted.stamp == stamp && noted.cause == cause;
    noted.failures = again ? noted.failures + 1 : 1;
    // watchRetryFirstMillis doubled failures - 1 times, within watchRetryMaxMillis.
    std::int64_t delay = watchRetryFirstMillis;
    for (int i = 1; i < noted.failures && delay < watchRetryMaxMillis; ++i) delay *= 2;
    noted.retryAtMs = nowMs + std::min(delay, watchRetryMaxMillis);
    noted.stamp = stamp;
    noted.cause = cause;
  }
  if (report && warn)
    warn(fmt::format("watch: cannot seal {}: {}\n", escapeControls(name), escapeControls(reason)));
}

void FailureLog::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  files_.erase(name);
}

void FailureLog::retain(const std::vector<std::string>& sortedNames) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const auto& noted) {
    return !std::binary_search(sortedNames.begin(), sortedNames.end(), noted.first);
  });
}

void FailureLog::noteInbox(const std::string& reason, const LineSink& warn) {
  {
    std::lock_guard lock(mutex_);
    if (inbox_ == reason) return;
    inbox_ = reason;
  }
  if (warn) warn(fmt::format("watch: cannot list the inbox: {}\n", escapeControls(reason)));
}

void FailureLog::inboxListed() {
  std::lock_guard lock(mutex_);
  inbox_.reset();
}

unsigned watchWorkerCount() {
  if (const char* forced = std::getenv("QORM2_WATCH_WORKERS"); forced != nullptr) {
    unsigned n = 0;
    const std::string_view text(forced);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && end == text.data() + text.size() && n >= 1) return std::min(n, watchMaxWorkers);
  }
  return std::clamp(std::thread::hardware_concurrency(), 1u, watchMaxWorkers);
}

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int scanInbox(const Directory& inbox, const Directory& outDir, ByteView masterKey,
              const WatchOptions& options, const WatchOutput& output, FailureLog& failures) {
  // Looked at on every scan: a share may be mounted over the folder at any time.
  const auto fileSystem = fileSystemOf(inbox);
  const bool onShare = fileSystem && fileSystem->Network;
  ShareClock inboxClock(inbox), outClock(outDir);
  // On a share the clock's probe file, created and removed in the inbox, also
  // makes the client drop its cached listing of it (sshfs keeps one for 20 s),
  // so that files other machines put there show up now.
  if (onShare) (void)inboxClock.nowNs();
  auto entries = listDirectory(inbox);
  if (!entries) {
    failures.noteInbox(entries.error().message, output.Warn);
    return 0;
  }
  failures.inboxListed();
  std::vector<std::string> names;
  for (DirEntry& entry : *entries) {
    if (!entry.IsDirectory && !skippedName(entry.Name)) names.push_back(std::move(entry.Name));
  }
  // What is known of files no longer in the inbox goes: one that comes back is news.
  failures.retain(names);

  const ScanSettings scan{inbox, outDir, masterKey, options, output, onShare, inboxClock, outClock};
  OrderedLines lines(names.size(), output.Report);
  std::atomic<std::size_t> next{0};
  std::atomic<int> count{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      const std::string& name = names[i];
      // A file that failed waits for its delay, unless it changed meanwhile. Only
      // such files are looked at first: a scan costs the others nothing more.
      auto stampOf = [&]() -> std::optional<FileStamp> {
        auto status = statAt(inbox, name);
        if (!status) return std::nullopt;
        return FileStamp{fileIdAt(inbox, name), status->Size, status->ModifiedNs};
      };
      std::optional<FileStamp> stamp;
      const bool failedBefore = failures.knows(name);
      if (failedBefore) stamp = stampOf();
      // Once told to stop, no new file is taken up; those begun are finished.
      const bool waits = failedBefore && !failures.due(name, stamp, steadyMillis());
      Outcome outcome = stopped(output) || waits ? Outcome{} : sealEntry(scan, name);
      if (!outcome.sealed) {
        if (!outcome.failure.empty()) {
          // Its stamp as the attempt left it: an attempt only ever reads the file.
          if (!failedBefore) stamp = stampOf();
          failures.note(name, stamp, outcome.failure, steadyMillis(), output.Warn);
        }
        lines.finish(i, std::nullopt);
        continue;
      }
      failures.forget(name);
      lines.finish(i, std::move(outcome.sealed->line));
      count.fetch_add(1);
      if (options.RemoveSource) removeSealedSource(outcome.sealed->source, scan.onShare);
      // The claim, if any, is let go here, after the source is gone: a watcher
      // that claims the file next finds its output.
    }
  };

  const std::size_t wanted = std::min<std::size_t>(watchWorkerCount(), names.size());
  // A container's buffers (the file, up to 16 MiB, and its sealed text) are reused
  // from file to file instead of being mapped and faulted in anew each time.
  static const bool tuned = (keepFreedMemoryForReuse(std::size_t{32} << 20), true);
  (void)tuned;
  std::vector<std::thread> helpers;
  // Every helper is joined before the count is read, and on the way out of an exception too.
  struct JoinAll {
    std::vector<std::thread>& threads;
    void operator()() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~JoinAll() { (*this)(); }
  } joinAll{helpers};
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  work();
  joinAll();
  return count.load();
}

namespace {

// HeldFolder is a folder the watcher works in through an open directory, and
// whether its path was last seen leading elsewhere.
struct HeldFolder {
  std::string path;
  std::string what;  // "output directory" or "inbox", for its lines
  std::optional<Directory> dir;
  bool away = false;

  // inPlace tells whether path still leads to dir, with a line through warn
  // when that changes.
  bool inPlace(const WatchOutput& output) {
    const bool there = pathLeadsTo(path, *dir);
    if (there == !away) return there;
    away = !there;
    if (output.Warn) {
      output.Warn(
          away ? fmt::format("watch: {} {} was moved or replaced: nothing is sealed until it is back\n", what,
                             escapeControls(path))
               : fmt::format("watch: {} {} is back: sealing resumes\n", what, escapeControls(path)));
    }
    return there;
  }
};

// scanFolders runs one scan, unless a held folder's path leads elsewhere. The
// inbox is held once opened with RemoveSource, and opened anew for each scan
// without it.
int scanFolders(HeldFolder& inbox, HeldFolder& out, ByteView masterKey, const WatchOptions& options,
                const WatchOutput& output, FailureLog& failures) {
  if (!out.inPlace(output)) return 0;
  if (inbox.dir && options.RemoveSource) {
    if (!inbox.inPlace(output)) return 0;
    return scanInbox(*inbox.dir, *out.dir, masterKey, options, output, failures);
  }
  auto opened = openDirectory(inbox.path);
  if (!opened) {
    failures.noteInbox(opened.error().message, output.Warn);
    return 0;
  }
  inbox.dir = std::move(*opened);
  return scanInbox(*inbox.dir, *out.dir, masterKey, options, output, failures);
}

}  // namespace

Status watchFolder(const std::string& dirPath, const std::string& outDir, ByteView masterKey,
                   const WatchOptions& options, const WatchOutput& output) {
  if (auto s = makeDirectories(outDir, 0700); !s) return s;
  auto opened = openDirectory(outDir);
  if (!opened) return std::unexpected(opened.error());
  // An output directory someone else controls could hold links named like our
  // outputs. Checked on the open directory: the one checked is the one used.
  if (auto s = checkPrivateDirectory(*opened); !s) return s;
  HeldFolder out{outDir, "output directory", std::move(*opened)};
  HeldFolder inbox{dirPath, "inbox", std::nullopt};
  FailureLog failures;
  if (options.Once) {
    int count = scanFolders(inbox, out, masterKey, options, output, failures);
    output.Report(fmt::format("WATCH_ONCE_SEALED={}\n", count));
    return {};
  }
  output.Report(fmt::format("Kestovar Encryption Folder Watcher active: {} -> {}\n", dirPath, outDir));
  while (!stopped(output)) {
    (void)scanFolders(inbox, out, masterKey, options, output, failures);
    // The pause, in short steps so that a stop is seen soon.
    for (std::int64_t waited = 0; waited < watchPollMillis && !stopped(output); waited += 100) {
      sleepMillis(std::min<std::int64_t>(100, watchPollMillis - waited));
    }
  }
  return {};
}

}  // namespace qorm2
