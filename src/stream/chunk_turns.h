// The chunk buffers and turns of the stream writer and reader. Two workers take
// the chunks in turn, each a chunk through every step (read, cipher, write) in a
// buffer of its own, so that a chunk's bytes stay in one core's cache from the
// read to the write while the other worker's chunk is read or written beside
// it. The reads and the writes take turns in chunk order, and the error reported
// is the first one in chunk order, so the output and the error are those of a
// run that did one chunk after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace qorm2 {

// ChunkBuffer holds one chunk, plaintext at some point of its life. It wipes
// the bytes it ever held when it is wiped, regrown or destroyed, but not the
// untouched rest of its allocation: faulting in fresh pages only to zero them
// would dominate small files.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ChunkBuffer(ChunkBuffer&&) noexcept = default;
  ~ChunkBuffer() { wipe(); }

  // reserve makes room for at least size bytes; a buffer that must grow is
  // wiped and replaced (its contents are not kept). Fails with "cannot
  // allocate <n> bytes".
  [[nodiscard]] Status reserve(std::size_t size);
  std::uint8_t* data() noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }
  void noteUsed(std::size_t n) noexcept { used_ = n > used_ ? n : used_; }
  void wipe() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// chunkWorkers is how many workers a stream uses: two. The reads and writes,
// which take turns, cost more than the cipher, so a third worker finds no core
// to run on where there are two, and nothing to do where there are more.
inline constexpr std::size_t chunkWorkers = 2;

// ChunkTurns orders the steps of the workers: worker w takes chunks w, w + 2,
// w + 4, ... Every await returns false (or nullopt) when the worker is to stop
// instead: the run was stopped, a chunk at or before this one failed, or this
// chunk lies past the final one.
class ChunkTurns {
 public:
  ChunkTurns() = default;
  ChunkTurns(const ChunkTurns&) = delete;
  ChunkTurns& operator=(const ChunkTurns&) = delete;
  // Stops and joins the workers still running.
  ~ChunkTurns();

  // awaitRead blocks until every chunk before `index` has been read.
  bool awaitRead(std::uint64_t index);
  void doneReading(std::uint64_t index);
  // tellFinal says whether chunk `index` is the last one; the chunks are told in order.
  void tellFinal(std::uint64_t index, bool isFinal);
  // awaitFinal blocks until chunk `index` has been told.
  std::optional<bool> awaitFinal(std::uint64_t index);
  // awaitWrite blocks until every chunk before `index` has been written.
  bool awaitWrite(std::uint64_t index);
  // doneWriting ends chunk `index`; the run ends with the final chunk's.
  void doneWriting(std::uint64_t index);
  // failAt ends the run at chunk `index` with error, unless an earlier chunk failed.
  void failAt(std::uint64_t index, Error error);

  // start runs a worker on a thread of its own; fails with "cannot start a
  // thread: <reason>" (the workers already started are stopped by the destructor).
  [[nodiscard]] Status start(std::function<void()> worker);
  // wait blocks until the final chunk is written and returns success, or until
  // every chunk before the first failed one is written and returns its error.
  [[nodiscard]] Status wait();
  // stop makes every await return false from now on. A worker blocked in a read
  // of a slow input (a pipe, a terminal) notices only when that returns.
  void stop();

 private:
  static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  bool ends(std::uint64_t index) const noexcept { return stopped_ || index >= failedAt_; }
  // set changes one of the counters below under the lock and wakes the workers.
  void set(std::uint64_t& field, std::uint64_t value);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t nextRead_ = 0;
  std::uint64_t nextWrite_ = 0;
  std::uint64_t toldNotFinal_ = 0;  // chunks before this one are not the final one
  std::uint64_t finalIndex_ = none;
  std::uint64_t failedAt_ = none;
  Error failure_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qorm2
