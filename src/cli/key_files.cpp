#include "cli/key_files.h"

#include <optional>
#include <vector>

#include "platform/os/fileio.h"
#include "platform/os/replace.h"
#include "platform/text/escape.h"

namespace qorm2 {

Status saveNewKeyFiles(std::span<const NewKeyFile> files) {
  std::vector<Replacement> outputs;
  outputs.reserve(files.size());
  for (const NewKeyFile& file : files) {
    ReplaceOptions options;
    options.Mode = file.Mode;
    options.Policy = CommitPolicy::NeverReplace;
    options.TakenMessage =
        "refusing to replace the existing key " + escapeControls(file.Path) + ": move it away first";
    auto output = beginReplacement(file.Path, options);
    if (!output) return std::unexpected(output.error());  // the temporaries begun so far go with `outputs`
    if (Status written = writeAll(output->file(), file.Content); !written) return written;
    outputs.push_back(std::move(*output));
  }
  // What is in place already, to take back if a later file cannot follow.
  std::vector<std::pair<const std::string*, std::optional<FileId>>> committed;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::optional<FileId> id = outputs[i].inPlace() ? std::nullopt : fileIdOf(outputs[i].file());
    if (Status done = outputs[i].commit(); !done) {
      for (const auto& [path, ownId] : committed) {
        // Only a file this run made, and only while the name still holds it.
        if (ownId && fileIdOfPath(*path) == ownId) (void)removeFile(*path);
      }
      return done;
    }
    committed.emplace_back(&files[i].Path, id);
  }
  return {};
}

}  // namespace qorm2
