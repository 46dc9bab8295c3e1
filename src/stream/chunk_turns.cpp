/*
 * Keeps reads and writes of chunks in index order across worker threads while the work between
 * them can overlap. awaitRead and awaitWrite admit one index at a time, doneReading and
 * doneWriting admit the next, and awaitFinal blocks until tellFinal has settled whether a chunk is
 * the last. One mutex guards the counters, and wait gives the outcome of the run.
 */
#include "stream/chunk_turns.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/memory.h"

namespace qorm2 {

Status ChunkBuffer::reserve(std::size_t size) {
  if (size <= capacity_ && data_) return {};
  wipe();
  data_.reset();
  capacity_ = 0;
  data_.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (!data_) return fail("cannot allocate " + std::to_string(size) + " bytes");
  capacity_ = size;
  adviseNoDump(data_.get(), size);
  return {};
}

void ChunkBuffer::wipe() noexcept {
  if (data_) zeroBytes({data_.get(), used_});
  used_ = 0;
}

ChunkTurns::~ChunkTurns() {
  stop();
  for (std::thread& thread : threads_) thread.join();
}

bool ChunkTurns::awaitRead(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  // With final chunk 5, a wait for chunk 6 returns false, while chunk 5 still gets its turn.
  const auto pastEnd = [&] { return ends(index) || (finalIndex_ != none && index > finalIndex_); };
  wake_.wait(lock, [&] { return pastEnd() || nextRead_ == index; });
  return !pastEnd();
}

void ChunkTurns::doneReading(std::uint64_t index) { set(nextRead_, index + 1); }

void ChunkTurns::tellFinal(std::uint64_t index, bool isFinal) {
  if (isFinal) {
    set(finalIndex_, index);
  } else {
    set(toldNotFinal_, index + 1);
  }
}

std::optional<bool> ChunkTurns::awaitFinal(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  // Telling that chunk 3 is not final stores 4, which answers for chunks 0 to 3 at once.
  wake_.wait(lock, [&] { return ends(index) || index < toldNotFinal_ || index == finalIndex_; });
  if (ends(index)) return std::nullopt;
  return index == finalIndex_;
}

bool ChunkTurns::awaitWrite(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return ends(index) || nextWrite_ == index; });
  return !ends(index);
}

void ChunkTurns::doneWriting(std::uint64_t index) { set(nextWrite_, index + 1); }

void ChunkTurns::set(std::uint64_t& field, std::uint64_t value) {
  {
    std::lock_guard lock(mutex_);
    field = value;
  }
  // Waiters with different conditions share wake_, so notify_one could wake the wrong one.
  wake_.notify_all();
}

void ChunkTurns::failAt(std::uint64_t index, Error error) {
  {
    std::lock_guard lock(mutex_);
    // The lowest index wins: chunk 4's error is kept over chunk 7's, whichever comes first.
    if (index < failedAt_) {
      failedAt_ = index;
      failure_ = std::move(error);
    }
  }
  wake_.notify_all();
}

Status ChunkTurns::start(std::function<void()> worker) {
  try {
    threads_.emplace_back(std::move(worker));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  return {};
}

Status ChunkTurns::wait() {
  std::unique_lock lock(mutex_);
  const auto finished = [&] { return finalIndex_ != none && nextWrite_ > finalIndex_; };
  // An error at chunk 4 is returned once nextWrite_ reaches 4, so a failed chunk must not call
  // doneWriting.
  wake_.wait(lock, [&] { return stopped_ || nextWrite_ == failedAt_ || finished(); });
  if (nextWrite_ == failedAt_) return std::unexpected(failure_);
  if (!finished()) return fail("stopped");
  return {};
}

void ChunkTurns::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace qorm2
