// Whole-file reading, the same on every system: the descriptor-level I/O below
// hides what differs.
#include "platform/os/files.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/memory.h"
#include "platform/os/fileio.h"

namespace qorm2 {
namespace {

Error allocationError(const std::string& path, std::size_t size) {
  return Error{"read " + path + ": cannot allocate " + std::to_string(size) + " bytes"};
}

// The first buffer holds the whole file plus one byte, so that reaching the end costs
// no second allocation; pipes and devices, which have no size, start small and grow.
std::size_t firstCapacity(File& file) {
  auto size = fileSize(file);
  if (size && *size > 0 && static_cast<std::uint64_t>(*size) < SIZE_MAX - 1) {
    return static_cast<std::size_t>(*size) + 1;
  }
  return 64 * 1024;
}

std::size_t nextCapacity(std::size_t current) { return current > SIZE_MAX / 2 ? SIZE_MAX : current * 2; }

// readSecretUpTo reads file to its end, or only until it has read more than
// limit bytes (SIZE_MAX: no limit), so that an endless input stops there.
Result<SecretBytes> readSecretUpTo(File& file, std::size_t limit) {
  const std::string& path = file.path();
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t capacity = std::min(firstCapacity(file), most);
  auto first = SecretBytes::tryAllocate(capacity);
  if (!first) return std::unexpected(allocationError(path, capacity));
  SecretBytes out = std::move(*first);
  std::size_t got = 0;
  for (;;) {
    auto n = readFill(file, out.span().subspan(got));
    if (!n) return std::unexpected(n.error());
    got += *n;
    if (got < out.size() || got == most) break;
    // SecretBytes never grows in place: copy into a larger buffer; the old one wipes itself.
    capacity = std::min(nextCapacity(capacity), most);
    auto bigger = SecretBytes::tryAllocate(capacity);
    if (!bigger) return std::unexpected(allocationError(path, capacity));
    std::copy(out.begin(), out.end(), bigger->begin());
    out = std::move(*bigger);
  }
  out.shrink(got);
  return out;
}

}  // namespace

Result<Bytes> readFile(const std::string& path) {
  auto file = openForRead(path);
  if (!file) return std::unexpected(file.error());
  Bytes out;
  std::size_t capacity = firstCapacity(*file);
  std::size_t got = 0;
  for (;;) {
    try {
      if (out.empty()) {
        out.reserve(capacity);
        adviseHugePages(out.data(), capacity);
      }
      out.resize(capacity);
    } catch (const std::bad_alloc&) {
      return std::unexpected(allocationError(path, capacity));
    } catch (const std::length_error&) {
      return std::unexpected(allocationError(path, capacity));
    }
    auto n = readFill(*file, MutableByteView(out).subspan(got));
    if (!n) return std::unexpected(n.error());
    got += *n;
    if (got < out.size()) break;
    capacity = nextCapacity(capacity);
  }
  out.resize(got);
  return out;
}

Result<SecretBytes> readFileSecret(const std::string& path) {
  auto file = openForRead(path);
  if (!file) return std::unexpected(file.error());
  return readFileSecret(*file);
}

Result<SecretBytes> readFileSecret(File& file) { return readSecretUpTo(file, SIZE_MAX); }

Result<SecretBytes> readKeyFile(const std::string& path) {
  auto file = openKeyInput(path);
  if (!file) return std::unexpected(file.error());
  auto content = readSecretUpTo(*file, keyFileLimit);
  if (content && content->size() > keyFileLimit)
    return fail("read " + path + ": longer than 1 MiB, too long for a key file");
  return content;
}

Status writeFileAtomic(const std::string& path, ByteView data, unsigned mode, std::optional<FileId> input) {
  ReplaceOptions options;
  options.Mode = mode;
  options.Input = input;
  auto output = beginReplacement(path, options);
  if (!output) return std::unexpected(output.error());
  if (auto s = writeAll(output->file(), data); !s) return s;
  return output->commit();
}

}  // namespace qorm2
