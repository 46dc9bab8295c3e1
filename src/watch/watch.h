// The folder watcher: seals every plain file placed in an inbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "platform/bytes.h"
#include "platform/line_sink.h"
#include "platform/os/directory.h"
#include "platform/os/replace.h"
#include "platform/os/share.h"

namespace qorm2 {

// Files above this size are stream-sealed; up to it they become containers.
inline constexpr std::int64_t watchStreamThreshold = 16777216;
inline constexpr std::int64_t watchStreamChunkSize = 1048576;
inline constexpr std::int64_t watchPadBucket = 4096;
inline constexpr std::int64_t watchPollMillis = 1500;

// At most this many worker threads seal files in one scan.
inline constexpr unsigned watchMaxWorkers = 32;

// watchWorkerCount is how many worker threads a scan uses: one per processor
// (std::thread::hardware_concurrency), at least 1 and at most watchMaxWorkers,
// or the number in the environment variable QORM2_WATCH_WORKERS when it holds
// one from 1 up (for measurements; larger values are cut to watchMaxWorkers).
unsigned watchWorkerCount();

// The longest -settle accepted: a day.
inline constexpr std::int64_t watchMaxSettleSeconds = 86400;

struct WatchOptions {
  bool Once = false;
  bool RemoveSource = false;
  // How long a file in an inbox on a network file system must have gone
  // unmodified, by the share's own clock, before it is sealed (0: at once).
  std::int64_t SettleSeconds = shareSettleSeconds;
};

// WatchOutput is where the watcher's lines go, and how it is told to stop.
struct WatchOutput {
  // The banner, the "[WATCH] ..." lines and the count line (standard output).
  LineSink Report;
  // "watch: ..." lines saying why a file cannot be sealed (standard error).
  LineSink Warn;
  // Hears the bytes of every file being stream-sealed, each as a Run of its
  // own; a container (sealed in memory in a fraction of a second) reports none.
  SharedProgress* Progress = nullptr;
  // Once set (by whoever writes the lines, when their reader is gone), workers
  // take no new file, the files being sealed are finished, and the watcher
  // returns after the scan, in continuous mode too.
  std::atomic<bool>* Stop = nullptr;
};

// A file that could not be sealed is tried again after watchRetryFirstMillis,
// then after twice as long at each failure for the same cause, up to
// watchRetryMaxMillis; at once when the file changes.
inline constexpr std::int64_t watchRetryFirstMillis = 3000;
inline constexpr std::int64_t watchRetryMaxMillis = 300000;

// FileStamp is what tells a changed inbox file: its identity, size and
// modification time, as a status query of its name (links followed) gives them.
struct FileStamp {
  std::optional<FileId> Id;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// FailureLog remembers which files could not be sealed, and why, for two ends:
// each file and cause is reported once, and again only when the file (its
// identity) or the cause (the failing step and the system's reason) changes;
// and a file that fails is not tried again at every scan (a large file on a
// full disk would be sealed anew every 1.5 seconds for nothing), but after a
// delay that doubles at each failure for the same cause (watchRetryFirstMillis
// up to watchRetryMaxMillis), and at once when its stamp changes. A failure
// for another cause starts the delays anew. Times are in milliseconds of a
// steady clock (steadyMillis). Thread-safe.
class FailureLog {
 public:
  // knows tells whether the file `name` failed and has not been forgotten since.
  bool knows(const std::string& name);
  // due tells whether the file `name`, whose stamp is now `stamp` (nullopt when
  // it cannot be queried), is to be tried at nowMs: always unless it failed,
  // at once when its stamp changed since, and otherwise once its delay is over.
  bool due(const std::string& name, const std::optional<FileStamp>& stamp, std::int64_t nowMs);
  // note records a failure at nowMs of the file `name` with the stamp it has
  // (an attempt only ever reads it), and reports "watch: cannot seal <name>: <reason>"
  // through warn unless that file was last reported with that reason.
  void note(const std::string& name, const std::optional<FileStamp>& stamp, const std::string& reason,
            std::int64_t nowMs, const LineSink& warn);
  // forget drops what is known of a file that was sealed or is gone; retain
  // drops what is known of every file whose name is not in sortedNames.
  void forget(const std::string& name);
  void retain(const std::vector<std::string>& sortedNames);
  // noteInbox / inboxListed: the same for the inbox itself, whose listing failed or worked.
  void noteInbox(const std::string& reason, const LineSink& warn);
  void inboxListed();

 private:
  struct Noted {
    std::optional<FileStamp> stamp;
    std::string cause;  // the failing step and the system's reason, without paths
    int failures = 0;   // in a row, with this stamp and cause
    std::int64_t retryAtMs = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Noted> files_;
  std::optional<std::string> inbox_;
};

// steadyMillis is the time of a clock that only goes forward, in milliseconds.
std::int64_t steadyMillis();

// scanInbox seals every pending file of the open directory inbox into the open
// directory outDir and returns how many it sealed; every file is read, written,
// renamed and removed relative to those two, wherever their paths lead by now.
// It never fails: an entry that cannot be listed, read, sealed or written is
// skipped, with one line through output.Warn per file and cause, and tried
// again only after a delay or once it changed (see FailureLog); a file that is
// only still being written, already sealed or being sealed by another watcher
// is passed over in silence.
//
// Worker threads (watchWorkerCount) seal the entries side by side; the
// "[WATCH] ..." lines still reach output.Report one at a time in ascending byte
// order of the names, each as soon as its file and every file before it are
// done. With RemoveSource a source is deleted right after its line is handed
// over, or, when an earlier file is still being sealed, a moment before the
// line appears; it is first moved to a private name in the inbox, and deleted
// only if it is still the file that was sealed (put back otherwise), so that
// nothing renamed into its name meanwhile is lost.
//
// Any number of watchers may share an inbox and an output directory. An output
// is committed only under a name that is still free: a watcher that finds the
// name taken by another watcher's commit drops its temporary file and leaves the
// source alone. A watcher withdraws only outputs it committed itself (known by
// their inode or, where the commit had to link them into place and the inode
// changed, by their first bytes), and deletes a source only after its own
// commit and a last check that the source is still the file it read, with the
// same size and modification time. While a watcher seals a file it holds an
// advisory lock on it (tryLockFile), and the others pass over a file so locked
// rather than seal it a second time for nothing.
//
// A file is left for a later scan, neither sealed nor deleted, when another
// process has it open for writing (checkForWriters, or the sharing mode on
// Windows) or when its size or modification time changed while it was sealed,
// or when fewer bytes were read than it then held: its output is then never
// committed, or removed again when the change came right after the commit.
//
// In an inbox on a network file system (fileSystemOf) writers on other machines
// are invisible to leases and locks, and attributes come from caches: there a
// file is sealed only once its modification time is options.SettleSeconds old
// by the share's clock (ShareClock), every check of its size and time opens it
// anew and asks past the caches (freshStatusOf), and a claim file beside its
// output (Claim) keeps the watchers of other machines from sealing it too.
int scanInbox(const Directory& inbox, const Directory& outDir, ByteView masterKey,
              const WatchOptions& options, const WatchOutput& output, FailureLog& failures);

// watchFolder creates outDir (mode 0700, with parents), opens it, refuses it
// when others could plant files there (checkPrivateDirectory, on the open
// directory), and then, with options.Once, runs one scan and reports
// "WATCH_ONCE_SEALED=<n>"; without it, it reports its banner line and scans
// every 1.5 seconds until the process ends or output.Stop is set. An inbox
// that cannot be listed gets a line through output.Warn, once per cause.
//
// The output directory is held open from the check on, and every scan works
// in it (scanInbox). Before each scan outDir must still lead to it: when it no
// longer does (whoever may write to a folder above it renamed it away, and
// perhaps put a folder of their own in its place), the scan seals nothing,
// and output.Warn gets "watch: output directory <outDir> was moved or
// replaced: nothing is sealed until it is back", once, and "watch: output
// directory <outDir> is back: sealing resumes" when it is. With RemoveSource
// the inbox is held the same way from the first scan that opens it ("watch:
// inbox <dirPath> was moved or replaced: ...", "watch: inbox <dirPath> is
// back: ..."), so that no source is ever deleted from another folder; without
// it the inbox is opened anew by every scan. It fails only when outDir cannot
// be created, opened ("open <outDir>: ...") or is refused, with that error.
[[nodiscard]] Status watchFolder(const std::string& dirPath, const std::string& outDir, ByteView masterKey,
                                 const WatchOptions& options, const WatchOutput& output);

}  // namespace qorm2
