// Overlapping a long run's stages: writing one piece behind the caller on a
// thread of its own, and two workers that take the pieces in turn through every
// step, so that reading, the work on a piece and writing run at the same time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "platform/bytes.h"
#include "platform/error.h"

namespace qorm2 {

// WriteBehind hands each piece to the sink on its own thread, in order. The
// caller keeps the piece's memory and must leave it alone until the next put()
// or finish() returns; two buffers used in turn are enough. The first failed
// write stops the writing: every later put() and finish() returns its error.
// Without ownThread (small outputs, where a thread costs more than it saves),
// or where no thread can be started, put() writes the piece itself.
class WriteBehind {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit WriteBehind(Sink sink, bool ownThread = true);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Waits for the piece being written; its error is lost unless finish() ran.
  ~WriteBehind();

  // put waits until the piece before this one is written, then passes this
  // one on; it returns the error of an earlier write if one failed.
  [[nodiscard]] Status put(std::string_view piece);
  // finish waits until every piece is written and returns the first error.
  [[nodiscard]] Status finish();

 private:
  void run();
  Status waitIdle(std::unique_lock<std::mutex>& lock);

  Sink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view pending_;
  bool busy_ = false;  // a piece is handed over and not yet written
  bool closing_ = false;
  Status status_;
  std::thread thread_;
};

// PieceStep is one step of a piece's way through runPiecesInTurns: run does it
// for piece `index` on worker `worker` (0 or 1) and returns whether the pieces
// after this one are wanted. A step in turn waits until the piece before has
// done the same step, so those steps run in piece order; the other steps run
// whenever the worker gets to them.
struct PieceStep {
  bool inTurn = false;
  std::function<Result<bool>(std::size_t worker, std::uint64_t index)> run;
};

// runPiecesInTurns takes pieces 0, 1, ... count-1 through every step on two
// threads (the caller's and one more): worker w takes pieces w, w + 2, ..., each
// through all the steps in buffers of its own, so that a piece stays in one
// core's cache while the other worker's piece runs beside it. A step that fails,
// or wants no more pieces, ends its piece and every later one; the pieces before
// it go on to the end. The result is what running the pieces one after another
// would give: the first failure in piece order, but none past the piece that
// ended the run. Without ownThread, or where no thread can be started, the
// caller does every piece.
[[nodiscard]] Status runPiecesInTurns(std::uint64_t count, std::span<const PieceStep> steps,
                                      bool ownThread = true);

// FillPiece puts piece `index` into `buffer` and returns how many bytes it holds.
using FillPiece = std::function<Result<std::size_t>(std::uint64_t index, MutableByteView buffer)>;
// UsePiece works on piece `index` and returns whether it wants the pieces after it.
using UsePiece = std::function<Result<bool>(std::uint64_t index, ByteView piece)>;

// fillAndUseInTurns runs two steps in turn, fill and use, through runPiecesInTurns,
// each worker in a buffer of its own: a piece is filled and used on the same
// thread while the other thread fills the next piece. An empty piece ends the
// pieces, and so does use returning false.
[[nodiscard]] Status fillAndUseInTurns(std::array<MutableByteView, 2> buffers, std::uint64_t count,
                                       const FillPiece& fill, const UsePiece& use, bool ownThread = true);

}  // namespace qorm2
