/*
 * Runs a long job's stages side by side, either by writing behind the caller or by sharing
 * numbered pieces between two workers. With a thread, WriteBehind passes a view from put() to
 * run() through pending_ and busy_, guarded by mutex_, while the sink itself runs unlocked.
 * runPiecesInTurns keeps its state in locals that both workers reach under one mutex, and
 * fillAndUseInTurns is a two-step use of it.
 */
#include "platform/overlap.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace qorm2 {

WriteBehind::WriteBehind(Sink sink, bool ownThread) : sink_(std::move(sink)) {
  if (!ownThread) return;
  try {
    // Started in the body, once every member that run() uses is initialised.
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
    // Testing busy_ rather than closing_ means a piece handed over before closing is still
    // written.
    if (!busy_) return;
    const std::string_view piece = pending_;
    lock.unlock();
    Status s = sink_(piece);
    lock.lock();
    // Keeps the first error; put() checks it before handing over another piece.
    if (!s && status_) status_ = std::move(s);
    busy_ = false;
    changed_.notify_all();
  }
}

// Without a thread busy_ stays false, so finish() gets status_ at once.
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

Status runPiecesInTurns(std::uint64_t count, std::span<const PieceStep> steps, bool ownThread) {
  constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> next(steps.size(), 0);  // for a step in turn: the piece whose turn it is
  std::uint64_t end = count;                         // no piece from here on is wanted
  std::uint64_t failedAt = never;
  Error failure;
  auto worker = [&](std::size_t w, std::uint64_t stride) {
    for (std::uint64_t index = w;; index += stride) {
      for (std::size_t k = 0; k < steps.size(); ++k) {
        const PieceStep& step = steps[k];
        {
          std::unique_lock lock(mutex);
          const auto over = [&] { return index >= end || index >= failedAt; };
          // Testing over() here too frees a worker whose turn never comes because the piece before
          // it stopped short of this step.
          if (step.inTurn) changed.wait(lock, [&] { return next[k] == index || over(); });
          if (over()) return;
        }
        auto go = step.run(w, index);
        {
          std::lock_guard lock(mutex);
          if (step.inTurn) next[k] = index + 1;
          // Both workers may fail; the lower index wins, whichever finishes first.
          if (!go && index < failedAt) {
            failedAt = index;
            failure = go.error();
          }
          // If piece 2 wants no more, end becomes 3; a failure of piece 3 running beside it sets
          // failedAt to 3, which is not below end, so it is dropped.
          if (go && !*go) end = std::min(end, index + 1);
        }
        changed.notify_all();
        if (!go || !*go) return;
      }
    }
  };
  std::thread other;
  if (ownThread && count > 1) {
    try {
      other = std::thread(worker, 1, 2);
    } catch (const std::system_error&) {
      // No thread: the caller does every piece.
    }
  }
  worker(0, other.joinable() ? 2 : 1);
  if (other.joinable()) other.join();
  // A failure past the piece that ended the run is one a run piece by piece never met.
  if (failedAt < end) return std::unexpected(failure);
  return {};
}

Status fillAndUseInTurns(std::array<MutableByteView, 2> buffers, std::uint64_t count, const FillPiece& fill,
                         const UsePiece& use, bool ownThread) {
  std::array<std::size_t, 2> filled{};
  const std::array<PieceStep, 2> steps{{
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         auto n = fill(index, buffers[w]);
         if (!n) return std::unexpected(n.error());
         filled[w] = *n;
         // An empty fill ends its piece before the second step, so use gets no empty piece.
         return *n != 0;
       }},
      {true, [&](std::size_t w, std::uint64_t index) { return use(index, buffers[w].first(filled[w])); }},
  }};
  return runPiecesInTurns(count, steps, ownThread);
}

}  // namespace qorm2
