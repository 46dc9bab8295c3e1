#include "watch/claim.h"

#include "platform/crypto/hash.h"
#include "platform/os/clock.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/unique_name.h"
#include "platform/text/hex.h"

namespace qorm2 {
namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;
// What a claim file holds: this line and a random token, so that a watcher
// can tell its own claim from one another watcher made under the same name.
constexpr std::string_view claimHeading = "qorm2 watch claim ";

std::optional<FileStatus> freshStatusAt(const Directory& dir, const std::string& name) {
  auto file = openForReadAt(dir, name);
  if (!file) return std::nullopt;
  auto status = freshStatusOf(*file);
  if (!status) return std::nullopt;
  return *status;
}

// breakStale removes the claim `name` of outDir, seen with the status `seen`
// and judged stale, unless it was renewed or replaced since: it is moved aside
// first, so that exactly one watcher removes it, and checked there.
void breakStale(const Directory& outDir, const std::string& name, const FileStatus& seen) {
  const std::string aside = ".qorm2-stale-claim." + uniqueHex(16);
  if (!renameNoReplace(outDir, name, aside)) return;  // gone, or another watcher is breaking it
  const auto now = freshStatusAt(outDir, aside);
  if (now && now->Size == seen.Size && now->ModifiedNs == seen.ModifiedNs) {
    (void)removeAt(outDir, aside);
    return;
  }
  // Renewed by its holder after all: back it goes, unless a new claim took the
  // name meanwhile, which then stands for both.
  if (!renameNoReplace(outDir, aside, name)) (void)removeAt(outDir, aside);
}

}  // namespace

struct Claim::State {
  const Directory* dir = nullptr;
  std::string name;
  std::string token;
  std::optional<RemoveOnInterrupt> guard;
  std::mutex writing;
  std::atomic<std::int64_t> writtenAt{0};  // steady-clock nanoseconds of the last write

  static std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

std::string claimFileName(const std::string& name) {
  constexpr std::size_t maxName = 255;
  if (name.size() + 7 <= maxName) return "." + name + ".claim";
  const auto digest = sha256(asBytes(name));
  return "." + name.substr(0, 200) + "." + hexEncode(ByteView(digest.data(), 8)) + ".claim";
}

Result<std::optional<Claim>> Claim::take(const Directory& outDir, const std::string& name,
                                         ShareClock& outClock) {
  const std::string claimName = claimFileName(name);
  Error lastError;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto created = createExclusiveAt(outDir, claimName, 0600);
    if (created) {
      auto state = std::make_unique<State>();
      state->dir = &outDir;
      state->name = claimName;
      state->token = uniqueHex(16);
      state->guard.emplace(outDir, claimName);
      const std::string text = std::string(claimHeading) + state->token + "\n";
      Status written = writeAll(*created, asBytes(text));
      if (written) written = closeFile(*created);
      if (!written) {
        (void)removeAt(outDir, claimName);
        return std::unexpected(written.error());
      }
      state->writtenAt = State::steadyNanos();
      return std::optional<Claim>(Claim(std::move(state)));
    }
    lastError = created.error();
    auto file = openForReadAt(outDir, claimName);
    if (!file) continue;  // nothing there: released just now, or the folder takes no file
    auto held = freshStatusOf(*file);
    (void)closeFile(*file);
    if (!held) continue;
    const std::int64_t age = outClock.nowNs() - held->ModifiedNs;
    if (age < claimStaleSeconds * nanosPerSecond) return std::optional<Claim>();
    breakStale(outDir, claimName, *held);
  }
  if (existsAt(outDir, claimName)) return std::optional<Claim>();
  return std::unexpected(std::move(lastError));
}

bool Claim::seemsTaken(const Directory& outDir, const std::string& name, ShareClock& outClock) {
  auto held = statAt(outDir, claimFileName(name));
  return held && outClock.nowNs() - held->ModifiedNs < claimStaleSeconds * nanosPerSecond;
}

Claim::Claim(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Claim::Claim(Claim&&) noexcept = default;
Claim& Claim::operator=(Claim&&) noexcept = default;

Claim::~Claim() {
  if (!state_) return;
  const std::int64_t sinceWrite = State::steadyNanos() - state_->writtenAt.load();
  // No other watcher could have judged a claim this fresh stale and replaced
  // it: it is still ours. An older one is removed only if it still holds our token.
  bool ours = sinceWrite < claimStaleSeconds * nanosPerSecond / 2;
  if (!ours) {
    if (auto file = openForReadAt(*state_->dir, state_->name)) {
      // Room for one byte more than a claim holds, so that a longer text differs.
      const std::string expected = std::string(claimHeading) + state_->token + "\n";
      std::string text(expected.size() + 1, '\0');
      auto n = readFill(*file, MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      ours = n && text.substr(0, *n) == expected;
    }
  }
  if (ours) (void)removeAt(*state_->dir, state_->name);
}

void Claim::keepAlive() {
  State& s = *state_;
  const std::int64_t now = State::steadyNanos();
  if (now - s.writtenAt.load() < claimRefreshSeconds * nanosPerSecond) return;
  std::unique_lock lock(s.writing, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is writing it right now
  if (restampFile(*s.dir, s.name, static_cast<std::uint8_t>(claimHeading[0])))
    s.writtenAt = State::steadyNanos();
}

}  // namespace qorm2
