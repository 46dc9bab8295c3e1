#include "platform/overlap.h"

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

ReadAhead::ReadAhead(std::array<MutableByteView, 2> buffers, std::uint64_t count, Fill fill, bool ownThread)
    : buffers_(buffers), count_(count), fill_(std::move(fill)) {
  if (!ownThread || count_ < 2) return;  // nothing to read ahead of
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: next() fills each piece itself.
  }
}

ReadAhead::~ReadAhead() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
  for (std::uint64_t k = 0; k < count_; ++k) {
    Piece& piece = pieces_[k % 2];
    {
      // Piece k's buffer held piece k - 2, which the caller is done with once
      // it has taken piece k - 1: then k pieces are taken.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || taken_ >= k; });
      if (stopping_) return;
    }
    auto got = fill_(k, buffers_[k % 2]);
    std::unique_lock lock(mutex_);
    piece.length = got ? *got : 0;
    piece.status = got ? Status{} : Status(std::unexpected(got.error()));
    piece.ready = true;
    changed_.notify_all();
    if (!got || *got == 0) return;
  }
}

Result<ByteView> ReadAhead::next() {
  const std::uint64_t k = taken_;
  if (k >= count_) return fail("read past the last piece");
  Piece& piece = pieces_[k % 2];
  if (!thread_.joinable()) {
    auto got = fill_(k, buffers_[k % 2]);
    if (!got) return std::unexpected(got.error());
    ++taken_;
    return ByteView(buffers_[k % 2].data(), *got);
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return piece.ready; });
  piece.ready = false;
  ++taken_;
  changed_.notify_all();
  if (!piece.status) return std::unexpected(piece.status.error());
  return ByteView(buffers_[k % 2].data(), piece.length);
}

}  // namespace qorm2
