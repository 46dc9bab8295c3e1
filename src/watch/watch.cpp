#include "watch/watch.h"

#include <fmt/format.h>

#include <string_view>

#include "container/container.h"
#include "platform/os/clock.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/text/escape.h"
#include "stream/stream.h"

namespace qorm2 {
namespace {

// skippedName: hidden files, sealed outputs and the temporary files of a
// stream open in progress are never sealed (exact, case-sensitive tests).
bool skippedName(std::string_view name) {
  return name.starts_with('.') || name.ends_with(".qorm2") || name.ends_with(".qorm2s") ||
         name.find(".part_") != std::string_view::npos;
}

// unchangedSince is true when path still has the size and modification time
// it had before sealing; a file that vanished counts as changed.
bool unchangedSince(const std::string& path, const FileStatus& before) {
  auto now = statPath(path);
  return now && now->Size == before.Size && now->ModifiedNs == before.ModifiedNs;
}

// unchangedOpen is the same test on the opened file itself, which a rename of
// another file onto the name cannot fake.
bool unchangedOpen(File& file, const FileStatus& before) {
  auto now = fileStatusOf(file);
  return now && now->Size == before.Size && now->ModifiedNs == before.ModifiedNs;
}

}  // namespace

int scanInbox(const std::string& dirPath, const std::string& outDir, ByteView masterKey, bool removeSrc,
              const LineSink& report) {
  auto entries = listDirectory(dirPath);
  if (!entries) return 0;
  int count = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.IsDirectory || skippedName(entry.Name)) continue;
    const std::string source = joinPath(dirPath, entry.Name);
    // Only regular files, checked on the opened file: reading a FIFO would stall
    // the scan, and another user's link must not lead the watcher to files only
    // it may read.
    auto input = openInboxFile(dirPath, entry.Name);
    if (!input) continue;
    auto opened = fileStatusOf(*input);
    if (!opened) continue;
    const FileStatus* before = &*opened;
    const std::string shownName = escapeControls(entry.Name);

    std::string outPath;
    std::string line;
    if (before->Size > watchStreamThreshold) {
      outPath = joinPath(outDir, entry.Name + ".qorm2s");
      if (pathExists(outPath)) continue;  // a dangling link counts: it is never written through
      // A failed seal leaves no output, so a later scan tries this source again.
      auto sealed = sealStreamFrom(*input, entry.Name, outPath, masterKey, watchStreamChunkSize);
      if (!sealed) continue;
      line = fmt::format("[WATCH] Stream-sealed {} -> {} ({} chunks, {} bytes)\n", shownName,
                         escapeControls(baseName(outPath)), sealed->Frames, sealed->Bytes);
    } else {
      outPath = joinPath(outDir, entry.Name + ".qorm2");
      if (pathExists(outPath)) continue;
      auto plaintext = readFileSecret(*input);
      if (!plaintext) continue;
      auto container = sealQorm2(*plaintext, masterKey, {entry.Name, watchPadBucket, std::nullopt});
      plaintext->reset();
      if (!container) continue;
      if (!writeFileAtomic(outPath, asBytes(*container), 0600)) continue;
      line = fmt::format("[WATCH] Sealed {} -> {} ({} bytes)\n", shownName, escapeControls(baseName(outPath)),
                         container->size());
    }

    // A file still being written was sealed short: drop that output so a later
    // scan seals the finished file, and never delete a source that changed.
    if (!unchangedSince(source, *before) || !unchangedOpen(*input, *before)) {
      (void)removeFile(outPath);
      continue;
    }
    if (removeSrc && !unchangedSince(source, *before)) {  // once more, right before the delete
      (void)removeFile(outPath);
      continue;
    }
    report(line);
    if (removeSrc) (void)removeFile(source);
    ++count;
  }
  return count;
}

Status watchFolder(const std::string& dirPath, const std::string& outDir, ByteView masterKey, bool once,
                   bool removeSrc, const LineSink& report) {
  if (auto s = makeDirectories(outDir, 0700); !s) return s;
  // An output directory someone else controls could hold links named like our outputs.
  if (auto s = checkPrivateDirectory(outDir); !s) return s;
  if (once) {
    int count = scanInbox(dirPath, outDir, masterKey, removeSrc, report);
    report(fmt::format("WATCH_ONCE_SEALED={}\n", count));
    return {};
  }
  report(fmt::format("Kestovar Encryption Folder Watcher active: {} -> {}\n", dirPath, outDir));
  for (;;) {
    (void)scanInbox(dirPath, outDir, masterKey, removeSrc, report);
    sleepMillis(watchPollMillis);
  }
}

}  // namespace qorm2
