#include "platform/overlap.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace qorm2 {

WriteBehind::WriteBehind(Sink sink, bool ownThread) : sink_(std::move(sink)) {
  if (!ownThread) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: put() writes in the caller's thread.
  }
}

WriteBehind::~WriteBehind() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || closing_; });
    if (!busy_) return;
    const std::string_view piece = pending_;
    lock.unlock();
    Status s = sink_(piece);
    lock.lock();
    if (!s && status_) status_ = std::move(s);
    busy_ = false;
    changed_.notify_all();
  }
}

Status WriteBehind::waitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
  return status_;
}

Status WriteBehind::put(std::string_view piece) {
  if (!thread_.joinable()) {
    if (!status_) return status_;
    status_ = sink_(piece);
    return status_;
  }
  std::unique_lock lock(mutex_);
  if (auto s = waitIdle(lock); !s) return s;
  pending_ = piece;
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
  return {};
}

Status WriteBehind::finish() {
  std::unique_lock lock(mutex_);
  return waitIdle(lock);
}

namespace {

// The turns of fillAndUseInTurns, shared by its two threads.
struct PieceTurns {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t nextFill = 0;
  std::uint64_t nextUse = 0;
  std::uint64_t end;  // no piece from here on is filled or used (failures aside)
  std::uint64_t failedAt = std::numeric_limits<std::uint64_t>::max();
  Error failure;

  explicit PieceTurns(std::uint64_t count) : end(count) {}

  // await waits until `next` reaches index; false when index lies past the end or a failure.
  bool await(const std::uint64_t& next, std::uint64_t index) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return next == index || index >= end || index >= failedAt; });
    return index < end && index < failedAt;
  }
  // done moves `next` past index; endAt ends the run early (an empty piece, or
  // use wanting no more); error records a failure at index.
  void done(std::uint64_t& next, std::uint64_t index, std::uint64_t endAt, const Error* error) {
    {
      std::lock_guard lock(mutex);
      next = index + 1;
      end = std::min(end, endAt);
      if (error != nullptr && index < failedAt) {
        failedAt = index;
        failure = *error;
      }
    }
    changed.notify_all();
  }
};

}  // namespace

Status fillAndUseInTurns(std::array<MutableByteView, 2> buffers, std::uint64_t count, const FillPiece& fill,
                         const UsePiece& use, bool ownThread) {
  constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  PieceTurns turns(count);
  auto worker = [&](std::size_t w, std::uint64_t step) {
    const MutableByteView buffer = buffers[w];
    for (std::uint64_t index = w; turns.await(turns.nextFill, index); index += step) {
      auto n = fill(index, buffer);
      turns.done(turns.nextFill, index, n && *n == 0 ? index : never, n ? nullptr : &n.error());
      if (!n || *n == 0) return;
      if (!turns.await(turns.nextUse, index)) return;
      auto go = use(index, buffer.first(*n));
      turns.done(turns.nextUse, index, go && !*go ? index + 1 : never, go ? nullptr : &go.error());
      if (!go || !*go) return;
    }
  };
  std::thread other;
  if (ownThread) {
    try {
      other = std::thread(worker, 1, 2);
    } catch (const std::system_error&) {
      // No thread: the caller does every piece.
    }
  }
  worker(0, other.joinable() ? 2 : 1);
  if (other.joinable()) other.join();
  // A failure past the piece that ended the run is one a run piece by piece never met.
  if (turns.failedAt < turns.end) return std::unexpected(turns.failure);
  return {};
}

}  // namespace qorm2
