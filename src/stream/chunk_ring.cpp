/*
 * Moves chunks between stage threads by changing each slot's state under one mutex. A stage awaits
 * a slot, works on it with the lock released, then passes it on, which wakes the stage waiting for
 * that state. Failing or stopping wakes all of them, and the destructor stops before it joins so
 * that waiting stages can return.
 */
#include "stream/chunk_ring.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/memory.h"

namespace qorm2 {

Status ChunkBuffer::reserve(std::size_t size) {
  // Without the data_ test, reserve(0) on a new buffer would succeed with a null data().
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

ChunkRing::ChunkRing(std::size_t slots) : slots_(slots) {}

ChunkRing::~ChunkRing() {
  stop();
  for (std::thread& thread : threads_) thread.join();
}

ChunkRing::Slot* ChunkRing::await(std::uint64_t index, State want) {
  // With 4 slots, chunk 6 can be read into slot 2 only after chunk 2 has left it.
  Slot& slot = slots_[index % slots_.size()];
  std::unique_lock lock(mutex_);
  // A failure reaches the stages after the one that failed, never the reader:
  // its slot is not free again.
  const bool acceptFailure = want != State::Free;
  // wake_ has no entry for Failed, so want must be one of the other three states.
  wake_[static_cast<std::size_t>(want)].wait(
      lock, [&] { return stopped_ || slot.state == want || (acceptFailure && slot.state == State::Failed); });
  return stopped_ ? nullptr : &slot;
}

void ChunkRing::pass(Slot& slot, State next) {
  {
    std::lock_guard lock(mutex_);
    slot.state = next;
  }
  // Only the stage that waits for this state can go on.
  wake_[static_cast<std::size_t>(next)].notify_one();
}

void ChunkRing::failAt(Slot& slot, Error error) {
  {
    std::lock_guard lock(mutex_);
    slot.Failure = std::move(error);
    slot.state = State::Failed;
  }
  wakeAll();
}

void ChunkRing::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wakeAll();
}

void ChunkRing::wakeAll() {
  for (auto& wake : wake_) wake.notify_all();
}

Status ChunkRing::start(std::function<void()> stage) {
  try {
    threads_.emplace_back(std::move(stage));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  return {};
}

std::size_t ringSlots(std::size_t chunk) noexcept {
  constexpr std::size_t minimum = 4;
  constexpr std::size_t spareBytes = std::size_t{2} << 20;
  constexpr std::size_t maximumSpare = 4;
  // Chunks of 1 MiB give 4 + 2 = 6 slots, 64 KiB reaches the cap at 8, and 4 MiB leaves 4.
  return minimum + std::min(maximumSpare, spareBytes / std::max<std::size_t>(chunk, 1));
}

}  // namespace qorm2
