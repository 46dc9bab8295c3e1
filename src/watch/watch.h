// The folder watcher: seals every plain file placed in an inbox.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/line_sink.h"

namespace qorm2 {

// Files above this size are stream-sealed; up to it they become containers.
inline constexpr std::int64_t watchStreamThreshold = 16777216;
inline constexpr std::int64_t watchStreamChunkSize = 1048576;
inline constexpr std::int64_t watchPadBucket = 4096;
inline constexpr std::int64_t watchPollMillis = 1500;

// scanInbox seals every pending file of dirPath into outDir in ascending byte
// order of names, reports one "[WATCH] ..." line per sealed file and returns how
// many it sealed. It never fails: an entry that cannot be listed, read, sealed
// or written is skipped silently. A file whose size or modification time
// changed while it was sealed (still being written) has its new output deleted
// and is neither reported, counted nor removed, so a later scan seals it whole.
int scanInbox(const std::string& dirPath, const std::string& outDir, ByteView masterKey, bool removeSrc,
              const LineSink& report);

// watchFolder creates outDir (mode 0700, with parents) and then, with once,
// runs one scan and reports "WATCH_ONCE_SEALED=<n>"; without once it reports its
// banner line and scans every 1.5 seconds until the process ends. It fails only
// when outDir cannot be created, with the platform's error.
[[nodiscard]] Status watchFolder(const std::string& dirPath, const std::string& outDir, ByteView masterKey,
                                 bool once, bool removeSrc, const LineSink& report);

}  // namespace qorm2
