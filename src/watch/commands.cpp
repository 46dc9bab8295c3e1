// watch: seal whatever lands in an inbox directory.
#include "watch/commands.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/key_options.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "platform/os/process_guard.h"
#include "platform/os_error.h"
#include "watch/watch.h"

namespace qorm2 {

int runWatch(CommandArgs args, Io& io) {
  OptionSet options("watch", "give the folders with -dir and -out");
  std::string& dir = options.addString("dir", "Directory to watch");
  std::string& out = options.addString("out", "Output directory for sealed files");
  const KeyOptions keys = addKeyOptions(options, KeyOptionHelp::Stream);
  bool& once = options.addBool("once", "Scan once and exit");
  bool& removeSource = options.addBool("remove-source", "Delete plaintext after sealing");
  std::int64_t& settle = options.addInt("settle", shareSettleSeconds,
                                        "Seconds without a change before sealing, on a network share");
  if (auto status = options.parse(args, io)) return *status;
  if (dir.empty() || out.empty()) return failWith(io, "-dir and -out are required", 2);
  // Bounded, so that no settle time reaches the limits of the clock's arithmetic.
  if (settle < 0 || settle > watchMaxSettleSeconds)
    return failWith(io, fmt::format("-settle must be from 0 to {}", watchMaxSettleSeconds), 2);

  auto masterKey = keys.resolve();
  if (!masterKey) return failWith(io, masterKey.error().message);
  // A closed standard output (a pipe whose reader went away) must not end the
  // process in the middle of a seal: the write fails instead, and the watcher
  // stops taking files, finishes those it began, and ends.
  const BrokenPipeIgnored brokenPipeFails;
  std::atomic<bool> stop{false};
  std::optional<std::string> outputError;  // written under the progress line's lock only
  bool readerGone = false;
  // Large files show how far they are on a terminal; the worker threads share one line.
  SharedProgress progress(io.err);
  WatchOutput output;
  // Each line goes out at once, so that a piped standard output still shows them,
  // and with the progress line out of its way.
  output.Report = [&](std::string_view line) {
    progress.print([&] {
      if (outputError) return;
      writeText(io.out, line);
      if (std::fflush(io.out) != 0 || std::ferror(io.out)) {
        const int err = errno;
        outputError = "write standard output: " + osErrorText(err);
        readerGone = err == EPIPE;
        stop = true;
      }
    });
  };
  output.Warn = [&](std::string_view line) {
    progress.print([&] {
      writeText(io.err, line);
      std::fflush(io.err);
    });
  };
  output.Progress = &progress;
  output.Stop = &stop;
  const WatchOptions watchOptions{once, removeSource, settle};
  if (auto s = watchFolder(dir, out, *masterKey, watchOptions, output); !s) {
    progress.clear();
    return failWith(io, s.error().message);
  }
  progress.clear();
  // Everything begun was finished; the lines it had no room for are lost. A
  // reader that went away gives the status of every command whose reader went
  // away, 128 + SIGPIPE; any other failure to write, 1.
  if (outputError) return failWith(io, "watch: stopped: " + *outputError, readerGone ? 141 : 1);
  return 0;  // only reached with -once, or once the output closed; the key is wiped by its destructor
}

}  // namespace qorm2
