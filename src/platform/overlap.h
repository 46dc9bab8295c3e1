// Overlapping a long run's stages: reading one piece ahead and writing one
// piece behind the caller, each on a thread of its own, so that reading, the
// caller's work and writing run at the same time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// ReadAhead fills pieces 0, 1, ... count-1 in order on its own thread, each in
// one of two buffers in turn, one piece ahead of the caller that takes them
// with next(). A failed fill ends the pieces, and so does an empty one (the
// end of an input of unknown length): next() returns that error or empty piece
// when it reaches it. Without ownThread, or where no thread can be started,
// next() fills the piece itself.
class ReadAhead {
 public:
  // Fill puts piece `index` into `buffer` and returns how many bytes it holds.
  using Fill = std::function<Result<std::size_t>(std::uint64_t index, MutableByteView buffer)>;

  ReadAhead(std::array<MutableByteView, 2> buffers, std::uint64_t count, Fill fill, bool ownThread = true);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops after the piece being filled.
  ~ReadAhead();

  // next waits for the next piece and returns its bytes, valid until the
  // following next(); the buffer of the piece before goes back to the filler.
  [[nodiscard]] Result<ByteView> next();

 private:
  struct Piece {
    std::size_t length = 0;
    Status status;
    bool ready = false;
  };
  void run();

  std::array<MutableByteView, 2> buffers_;
  std::uint64_t count_;
  Fill fill_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Piece pieces_[2];
  std::uint64_t taken_ = 0;  // pieces handed to the caller so far
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qorm2
