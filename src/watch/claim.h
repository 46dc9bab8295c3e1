// Claims that cross machines. Watchers on several machines over one shared
// inbox cannot see each other's locks (flock stays on its machine over sshfs
// and SMB), so each would seal every file and all but one would throw the work
// away. Before a watcher there seals a file it creates a claim file beside the
// output, exclusively (O_EXCL creation works over NFS, SMB and SFTP), and the
// others pass over a claimed file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/os/directory.h"
#include "platform/os/share.h"

namespace qorm2 {

// A claim whose file has not been written for claimStaleSeconds, by the share's
// clock, was left by a watcher that died (a SIGKILL, a machine lost): another
// may take it over. A holder writes its claim again every claimRefreshSeconds
// while it seals, so a live claim never gets that old.
inline constexpr std::int64_t claimStaleSeconds = 120;
inline constexpr std::int64_t claimRefreshSeconds = 20;

// claimFileName is the name, inside the output folder, of the claim on the
// inbox entry `name`: ".<name>.claim", or, for a name too long for that to fit
// in 255 bytes, ".<its first 200 bytes>.<16 hex digits of its SHA-256>.claim".
// Every watcher derives the same name; it starts with "." so that no watcher
// seals it should the output folder be the inbox.
std::string claimFileName(const std::string& name);

// Claim is a claim this watcher holds; destroying it removes the claim file.
class Claim {
 public:
  // take claims the inbox entry `name` by creating its claim file in outDir,
  // which must outlive the claim.
  // It gives std::nullopt when another watcher holds a live claim on it. A
  // stale claim (see claimStaleSeconds; outClock is outDir's file system's
  // clock) is first moved aside under a private name, checked to be still the
  // one judged stale, and removed; a claim that was renewed meanwhile is put
  // back. Fails with the platform's error when no claim file can be created
  // ("open <path>: permission denied", ...).
  [[nodiscard]] static Result<std::optional<Claim>> take(const Directory& outDir, const std::string& name,
                                                         ShareClock& outClock);

  // seemsTaken is a quick look before the work of opening a file: true when a
  // claim on `name` that is not stale is there. It asks once, and a client's
  // cache may answer (a claim let go a moment ago may still show): so it only
  // ever makes a watcher pass a file over for a scan, and take then decides.
  static bool seemsTaken(const Directory& outDir, const std::string& name, ShareClock& outClock);

  Claim(Claim&&) noexcept;
  Claim& operator=(Claim&&) noexcept;
  ~Claim();

  // keepAlive writes the claim again once claimRefreshSeconds have passed since
  // it was last written, and otherwise costs a clock reading. Any thread may
  // call it; a failure is ignored (the worst that follows is a second watcher
  // sealing the file too, whose commit then fails on the taken name).
  void keepAlive();

  struct State;

 private:
  explicit Claim(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace qorm2
