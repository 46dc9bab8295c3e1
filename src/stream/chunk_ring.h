// The ring of chunk buffers that the stream writer and reader pass between their
// three stages: one thread reads the input, one runs the cipher and the calling
// thread writes the output, so that reading, the cipher and writing overlap and
// the cipher's time hides under the copy's. Chunk k always lives in slot
// k % size(), and every stage takes the chunks in order, so the output and the
// first error reported are those of a run that did one chunk after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class ChunkRing {
 public:
  // A slot moves Free -> Filled (read) -> Ready (through the cipher) -> Free
  // (written). A stage that fails marks the chunk Failed with its error; the
  // stages after it stop there, and the writer reports the error once every
  // earlier chunk is written.
  enum class State { Free, Filled, Ready, Failed };

  struct Slot {
    ChunkBuffer Buffer;
    std::size_t Length = 0;      // bytes of the chunk in Buffer (the frame's, tag included, when opening)
    bool IsFinal = false;        // the last chunk: no slot after it is used
    bool TrailingBytes = false;  // opening: input follows the final frame
    std::uint64_t Consumed = 0;  // opening: stream bytes read up to the end of this frame
    Error Failure;
    State state = State::Free;
  };

  explicit ChunkRing(std::size_t slots);
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;
  // Stops and joins the stages still running; the buffers wipe themselves.
  ~ChunkRing();

  std::size_t size() const noexcept { return slots_.size(); }

  // await blocks until chunk `index` is in state `want` (or Failed, unless
  // `want` is Free) and returns its slot; nullptr once stop() was called.
  Slot* await(std::uint64_t index, State want);
  // pass moves a slot to its next state and wakes the stage waiting for it.
  void pass(Slot& slot, State next);
  void failAt(Slot& slot, Error error);
  // stop makes every await return nullptr from now on. A stage blocked in a
  // read of a slow input (a pipe, a terminal) notices only when that returns.
  void stop();

  // start runs a stage on a thread of its own; fails with "cannot start a
  // thread: <reason>" (the stages already started are stopped by the destructor).
  [[nodiscard]] Status start(std::function<void()> stage);

 private:
  void wakeAll();

  std::mutex mutex_;
  // One per state a stage waits for (Free, Filled, Ready): each stage is one thread.
  std::condition_variable wake_[3];
  std::vector<Slot> slots_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// ringSlots is how many chunk buffers a run of this chunk size uses: four
// (one being read, one waiting for the chunk after it to tell whether it is
// final, one in the cipher, one being written), and up to four more while
// they fit in 2 MiB, to absorb the stages' uneven pace. Peak memory stays
// within four chunks and 8 MiB of the idle process.
std::size_t ringSlots(std::size_t chunk) noexcept;

}  // namespace qorm2
