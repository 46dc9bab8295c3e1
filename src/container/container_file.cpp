#include "container/container_file.h"

#include <algorithm>
#include <cstring>

#include "platform/os/files.h"

namespace qorm2 {

Result<SealInput> openSealInput(const std::string& path) {
  auto file = openForRead(path);
  if (!file) return std::unexpected(file.error());
  auto status = fileStatusOf(*file);
  if (!status) return std::unexpected(status.error());
  SealInput input;
  input.id_ = fileIdOf(*file);
  if (status->Kind != FileKind::Regular) {
    auto whole = readFileSecret(*file);
    if (!whole) return std::unexpected(whole.error());
    input.head_ = std::move(*whole);
    input.size_ = input.headSize_ = input.head_.size();
    input.whole_ = true;
    input.file_ = std::move(*file);
    return input;
  }
  input.size_ = static_cast<std::uint64_t>(status->Size);
  auto head = SecretBytes::tryAllocate(sniffLength);
  if (!head) return std::unexpected(head.error());
  input.head_ = std::move(*head);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sniffLength, input.size_));
  auto got = readFill(*file, {input.head_.data(), want});
  if (!got) return std::unexpected(got.error());
  if (*got != want) return fail("read " + path + ": unexpected EOF");
  input.headSize_ = want;
  input.file_ = std::move(*file);
  return input;
}

SealSource SealInput::source() {
  return SealSource{size_, head(), [this](MutableByteView out) -> Status {
                      const std::size_t fromHead = std::min(out.size(), headSize_ - served_);
                      std::memcpy(out.data(), head_.data() + served_, fromHead);
                      served_ += fromHead;
                      out = out.subspan(fromHead);
                      if (out.empty()) return {};
                      if (whole_) return fail("read " + file_.path() + ": unexpected EOF");
                      auto got = readFill(file_, out);
                      if (!got) return std::unexpected(got.error());
                      if (*got != out.size()) return fail("read " + file_.path() + ": unexpected EOF");
                      return {};
                    }};
}

Status SealInput::finish() {
  if (!whole_) {
    std::uint8_t probe = 0;
    auto got = readFill(file_, {&probe, 1});
    if (!got) return std::unexpected(got.error());
    if (*got != 0) return fail("read " + file_.path() + ": file grew while being read");
  }
  file_ = File();
  return {};
}

Status writeSealFile(PreparedSeal& seal, SealInput& input, const std::string& outPath,
                     const ProgressFn& progress) {
  ReplaceOptions options;
  options.Mode = 0600;
  options.Input = input.id();
  auto output = beginReplacement(outPath, options);
  if (!output) return std::unexpected(output.error());
  const TextSink sink = [&](std::string_view piece) { return writeAll(output->file(), asBytes(piece)); };
  if (auto s = seal.write(input.source(), sink, progress); !s) return s;
  // The input is closed before the rename, which may replace it.
  if (auto s = input.finish(); !s) return s;
  return output->commit();
}

}  // namespace qorm2
