#include "watch/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "container/container.h"
#include "platform/memory.h"
#include "platform/os/clock.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/replace.h"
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

// Source is an inbox file as it was when a worker opened it.
struct Source {
  std::string path;
  File file;
  FileStatus opened;
  std::optional<FileId> id;
};

bool sameContentStamp(const FileStatus& now, const FileStatus& before) {
  return now.Size == before.Size && now.ModifiedNs == before.ModifiedNs;
}

// untouched is true while the source's name still leads to the file that was
// opened, neither it nor the open file changed size or modification time, and
// no process on this machine has it open for writing. A file that vanished, was
// replaced or is still being written is not.
bool untouched(Source& source) {
  auto byName = statPath(source.path);
  auto byFile = fileStatusOf(source.file);
  if (!byName || !byFile || !sameContentStamp(*byName, source.opened) || !sameContentStamp(*byFile, source.opened))
    return false;
  if (source.id && fileIdOfPath(source.path) != source.id) return false;
  return checkForWriters(source.file) != WriterCheck::WriterOpen;
}

// removeOwnOutput deletes an output this watcher committed, only while the name
// still leads to that very file.
void removeOwnOutput(const std::string& outPath, const std::optional<FileId>& committed) {
  if (committed && fileIdOfPath(outPath) == committed) (void)removeFile(outPath);
}

struct ScanSettings {
  const std::string& dirPath;
  const std::string& outDir;
  ByteView masterKey;
  SharedProgress* progress;
};

struct Sealed {
  std::string line;
  Source source;
};

// sealEntry seals one inbox entry and returns its success line, or nothing when
// the entry is skipped. The output is committed only under a name that is still
// free: when another watcher got there first, that watcher owns the file and
// its source, and this one drops its temporary file and touches nothing else.
std::optional<Sealed> sealEntry(const ScanSettings& scan, const std::string& name) {
  // Only regular files, checked on the opened file: reading a FIFO would stall
  // the scan, and another user's link must not lead the watcher to files only
  // it may read.
  auto input = openInboxFile(scan.dirPath, name);
  if (!input) return std::nullopt;
  auto opened = fileStatusOf(*input);
  if (!opened) return std::nullopt;
  Source source{joinPath(scan.dirPath, name), std::move(*input), *opened, std::nullopt};
  source.id = fileIdOf(source.file);

  const bool streamed = source.opened.Size > watchStreamThreshold;
  const std::string outPath = joinPath(scan.outDir, name + (streamed ? ".qorm2s" : ".qorm2"));
  if (pathExists(outPath)) return std::nullopt;  // a dangling link counts: it is never written through
  // Still being written: a later scan takes it once its writer closed it.
  if (checkForWriters(source.file) == WriterCheck::WriterOpen) return std::nullopt;
  // Another watcher on this inbox is sealing it right now: sealing it here too
  // would only lose the race to commit. The lock goes with the descriptor.
  if (tryLockFile(source.file) == FileLock::HeldByOther) return std::nullopt;
  ReplaceOptions options;
  options.Mode = 0600;
  options.Naming = streamed ? TempNaming::PartSuffix : TempNaming::Hidden;
  options.Policy = CommitPolicy::NeverReplace;
  options.TemporaryOnly = true;
  options.Input = source.id;
  auto output = beginReplacement(outPath, options);
  if (!output) return std::nullopt;
  // From here every early return drops the output, which removes its temporary file.

  const std::string shownName = escapeControls(name);
  std::string line;
  if (streamed) {
    SharedProgress::Run run(scan.progress);
    auto sealed =
        sealStreamInto(source.file, name, output->file(), scan.masterKey, watchStreamChunkSize, run.fn());
    if (!sealed) return std::nullopt;
    line = fmt::format("[WATCH] Stream-sealed {} -> {} ({} chunks, {} bytes)\n", shownName,
                       escapeControls(baseName(outPath)), sealed->Frames, sealed->Bytes);
  } else {
    auto plaintext = readFileSecret(source.file);
    if (!plaintext) return std::nullopt;
    auto container = sealQorm2(*plaintext, scan.masterKey, {name, watchPadBucket, std::nullopt});
    plaintext->reset();
    if (!container) return std::nullopt;
    if (!writeAll(output->file(), asBytes(*container))) return std::nullopt;
    line = fmt::format("[WATCH] Sealed {} -> {} ({} bytes)\n", shownName, escapeControls(baseName(outPath)),
                       container->size());
  }

  // A file that changed while it was read was sealed short: its output is never
  // shown, and a later scan seals the finished file.
  if (!untouched(source)) return std::nullopt;
  const std::optional<FileId> committed = fileIdOf(output->file());
  if (!output->commit()) return std::nullopt;  // "file exists": another watcher's output
  if (!untouched(source)) {
    removeOwnOutput(outPath, committed);
    return std::nullopt;
  }
  return Sealed{std::move(line), std::move(source)};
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

}  // namespace

unsigned watchWorkerCount() {
  if (const char* forced = std::getenv("QORM2_WATCH_WORKERS"); forced != nullptr) {
    unsigned n = 0;
    const std::string_view text(forced);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && end == text.data() + text.size() && n >= 1) return std::min(n, watchMaxWorkers);
  }
  return std::clamp(std::thread::hardware_concurrency(), 1u, watchMaxWorkers);
}

int scanInbox(const std::string& dirPath, const std::string& outDir, ByteView masterKey, bool removeSrc,
              const LineSink& report, SharedProgress* progress) {
  auto entries = listDirectory(dirPath);
  if (!entries) return 0;
  std::vector<std::string> names;
  for (DirEntry& entry : *entries) {
    if (!entry.IsDirectory && !skippedName(entry.Name)) names.push_back(std::move(entry.Name));
  }

  const ScanSettings scan{dirPath, outDir, masterKey, progress};
  OrderedLines lines(names.size(), report);
  std::atomic<std::size_t> next{0};
  std::atomic<int> count{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      auto sealed = sealEntry(scan, names[i]);
      if (!sealed) {
        lines.finish(i, std::nullopt);
        continue;
      }
      lines.finish(i, std::move(sealed->line));
      count.fetch_add(1);
      // Once more right before the delete: a source that changed since the
      // commit keeps its place (its output holds what it was when sealed).
      if (removeSrc && untouched(sealed->source)) (void)removeFile(sealed->source.path);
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

Status watchFolder(const std::string& dirPath, const std::string& outDir, ByteView masterKey, bool once,
                   bool removeSrc, const LineSink& report, SharedProgress* progress) {
  if (auto s = makeDirectories(outDir, 0700); !s) return s;
  // An output directory someone else controls could hold links named like our outputs.
  if (auto s = checkPrivateDirectory(outDir); !s) return s;
  if (once) {
    int count = scanInbox(dirPath, outDir, masterKey, removeSrc, report, progress);
    report(fmt::format("WATCH_ONCE_SEALED={}\n", count));
    return {};
  }
  report(fmt::format("Kestovar Encryption Folder Watcher active: {} -> {}\n", dirPath, outDir));
  for (;;) {
    (void)scanInbox(dirPath, outDir, masterKey, removeSrc, report, progress);
    sleepMillis(watchPollMillis);
  }
}

}  // namespace qorm2
