// The folder watcher: seals every plain file placed in an inbox.
#pragma once

#include <cstdint>
#include <string>

#include "cli/progress.h"
#include "platform/bytes.h"
#include "platform/line_sink.h"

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

// scanInbox seals every pending file of dirPath into outDir and returns how many
// it sealed. It never fails: an entry that cannot be listed, read, sealed or
// written is skipped silently.
//
// Worker threads (watchWorkerCount) seal the entries side by side; the
// "[WATCH] ..." lines still reach `report` one at a time in ascending byte order
// of the names, each as soon as its file and every file before it are done.
// With removeSrc a source is deleted right after its line is handed over, or,
// when an earlier file is still being sealed, a moment before the line appears.
//
// Any number of watchers may share an inbox and an output directory. An output
// is committed only under a name that is still free: a watcher that finds the
// name taken by another watcher's commit drops its temporary file and leaves the
// source alone. A watcher deletes only outputs it committed itself, and a
// source only after its own commit and a last check that the source is still
// the file it read, with the same size and modification time. While a watcher
// seals a file it holds an advisory lock on it (tryLockFile), and the others
// pass over a file so locked rather than seal it a second time for nothing.
//
// A file is left for a later scan, neither sealed nor deleted, when another
// process has it open for writing (checkForWriters, or the sharing mode on
// Windows) or when its size or modification time changed while it was sealed
// (for writers the system cannot see, such as another machine over NFS): its
// output is then never committed, or removed again when the change came right
// after the commit.
//
// progress, when set, hears the bytes of every file being stream-sealed, each
// as a Run of its own; a container (at most watchStreamThreshold bytes, sealed
// in memory in a fraction of a second) reports none.
int scanInbox(const std::string& dirPath, const std::string& outDir, ByteView masterKey, bool removeSrc,
              const LineSink& report, SharedProgress* progress = nullptr);

// watchFolder creates outDir (mode 0700, with parents) and then, with once,
// runs one scan and reports "WATCH_ONCE_SEALED=<n>"; without once it reports its
// banner line and scans every 1.5 seconds until the process ends. It fails only
// when outDir cannot be created, with the platform's error. progress is passed
// on to every scan.
[[nodiscard]] Status watchFolder(const std::string& dirPath, const std::string& outDir, ByteView masterKey,
                                 bool once, bool removeSrc, const LineSink& report,
                                 SharedProgress* progress = nullptr);

}  // namespace qorm2
