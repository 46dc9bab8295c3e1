// watch: seal whatever lands in an inbox directory.
#include "watch/commands.h"

#include "cli/key_options.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "watch/watch.h"

namespace qorm2 {

int runWatch(CommandArgs args, Io& io) {
  OptionSet options("watch");
  std::string& dir = options.addString("dir", "Directory to watch");
  std::string& out = options.addString("out", "Output directory for sealed files");
  const KeyOptions keys = addKeyOptions(options, KeyOptionHelp::Stream);
  bool& once = options.addBool("once", "Scan once and exit");
  bool& removeSource = options.addBool("remove-source", "Delete plaintext after sealing");
  if (auto status = options.parse(args, io)) return *status;
  if (dir.empty() || out.empty()) return failWith(io, "-dir and -out are required", 2);

  auto masterKey = keys.resolve();
  if (!masterKey) return failWith(io, masterKey.error().message);
  // Large files show how far they are on a terminal; the worker threads share one line.
  SharedProgress progress(io.err);
  // Each line goes out at once, so that a piped standard output still shows them,
  // and with the progress line out of its way.
  const LineSink report = [&io, &progress](std::string_view line) {
    progress.print([&] {
      writeText(io.out, line);
      std::fflush(io.out);
    });
  };
  if (auto s = watchFolder(dir, out, *masterKey, once, removeSource, report, &progress); !s) {
    progress.clear();
    return failWith(io, s.error().message);
  }
  return 0;  // only reached with -once; the master key is wiped by its destructor
}

}  // namespace qorm2
