// seal-stream, open-stream and its second name unseal-stream.
#include "stream/commands.h"

#include <fmt/format.h>

#include <vector>

#include "cli/key_options.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "platform/os/replace.h"
#include "platform/text/escape.h"
#include "stream/stream.h"

namespace qorm2 {

int runSealStream(CommandArgs args, Io& io) {
  OptionSet options("seal-stream", oneInputOrWatchHint);
  std::string& in = options.addString("in", "Input file");
  std::string& out = options.addString("out", "Output .qorm2s stream file");
  const KeyOptions keys = addKeyOptions(options, KeyOptionHelp::Stream);
  std::int64_t& chunk = options.addInt("chunk", streamDefaultChunk, "Chunk size in bytes");
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty()) return failWith(io, "-in is required", 2);
  if (in == standardStreamPath && out.empty()) return failWith(io, "-out is required with -in -", 2);
  const std::string outPath = out.empty() ? in + ".qorm2s" : out;
  const std::vector<FileId> keyFiles = keys.keyFiles();
  if (auto s = refuseKeyDestination(outPath, keyFiles); !s) return failWith(io, s.error().message);
  // A named destination that cannot be written is refused before anything is
  // read or asked for (one beside the input is judged with the input).
  if (auto s = out.empty() ? Status{} : checkSealStreamDestination(out); !s)
    return failWith(io, s.error().message);

  auto masterKey = keys.resolve();
  if (!masterKey) return failWith(io, masterKey.error().message);
  ProgressLine progress(io.err);
  auto sealed = sealStreamFile(in, outPath, *masterKey, chunk, progress.fn(), keyFiles);
  progress.clear();
  if (!sealed) return failWith(io, sealed.error().message);
  // The result line goes to standard error when standard output carries the stream.
  writeText(writesStandardOutput(outPath) ? io.err : io.out,
            fmt::format("Stream-sealed {} -> {} ({} chunks, {} bytes)\n", escapeControls(in),
                        escapeControls(outPath), sealed->Frames, sealed->Bytes));
  return 0;  // the master key is wiped by its destructor
}

int runOpenStream(CommandArgs args, Io& io) {
  // Both command words build the same option set, named after open-stream.
  OptionSet options("open-stream", oneInputHint);
  std::string& in = options.addString("in", "Input .qorm2s stream file");
  std::string& out = options.addString("out", "Output file");
  const KeyOptions keys = addKeyOptions(options, KeyOptionHelp::Stream);
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty() || out.empty()) return failWith(io, "-in and -out are required", 2);
  const std::vector<FileId> keyFiles = keys.keyFiles();
  if (auto s = refuseKeyDestination(out, keyFiles); !s) return failWith(io, s.error().message);
  // A destination that cannot be written is refused before anything is read.
  if (auto s = checkOpenStreamDestination(out); !s) return failWith(io, s.error().message);

  auto masterKey = keys.resolve();
  if (!masterKey) return failWith(io, masterKey.error().message);
  ProgressLine progress(io.err);
  auto opened = openStreamFile(in, out, *masterKey, progress.fn(), keyFiles);
  progress.clear();
  if (!opened) return failWith(io, opened.error().message);
  // The recorded name comes from whoever sealed the stream: never let it drive the terminal.
  writeText(
      writesStandardOutput(out) ? io.err : io.out,
      fmt::format("Unsealed stream {} -> {} (orig_filename={}, {} chunks, {} bytes)\n", escapeControls(in),
                  escapeControls(out), escapeControls(opened->Meta.Filename), opened->Frames, opened->Bytes));
  return 0;
}

}  // namespace qorm2
