#include "platform/overlap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qorm2 {
namespace {

// Pieces are built in two buffers used in turn, as callers do; a slow sink
// makes a reused buffer that is still being written show up as a wrong piece.
TEST(WriteBehind, WritesEveryPieceInOrderFromTwoBuffers) {
  std::vector<std::string> seen;
  WriteBehind behind([&](std::string_view piece) -> Status {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    seen.emplace_back(piece);
    return {};
  });
  std::string buffers[2];
  for (int k = 0; k < 50; ++k) {
    std::string& b = buffers[k % 2];
    b = "piece " + std::to_string(k);
    ASSERT_TRUE(behind.put(b));
  }
  ASSERT_TRUE(behind.finish());
  ASSERT_EQ(seen.size(), 50u);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(seen[k], "piece " + std::to_string(k));
}

// On its own thread and on the caller's.
TEST(WriteBehind, FirstFailedWriteStopsTheRestAndIsReported) {
  for (const bool ownThread : {true, false}) {
    int written = 0;
    WriteBehind behind(
        [&](std::string_view piece) -> Status {
          if (piece == "3") return fail("disk full");
          if (piece > "3") return fail("written after the failure");
          ++written;
          return {};
        },
        ownThread);
    Status last;
    for (char c = '0'; c <= '9' && last; ++c) last = behind.put(std::string_view(&"0123456789"[c - '0'], 1));
    auto done = behind.finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "disk full");
    if (!last) {
      EXPECT_EQ(last.error().message, "disk full");
    }
    EXPECT_EQ(written, 3) << ownThread;
  }
}

// The filler runs one piece ahead: it never writes into the buffer of the
// piece the caller holds, and a failure reaches the caller at its own piece.
TEST(ReadAhead, HandsOutPiecesInOrderAndStopsAtAFailure) {
  std::uint8_t a[8], b[8];
  struct Round {
    std::uint64_t failAt;  // 99: no failure
    bool ownThread;
  };
  for (const auto [failAt, ownThread] : {Round{99, true}, Round{0, true}, Round{7, true}, Round{7, false}}) {
    ReadAhead ahead(
        {MutableByteView(a), MutableByteView(b)}, 20,
        [&](std::uint64_t index, MutableByteView out) -> Result<std::size_t> {
          if (index == failAt) return fail("read failed at " + std::to_string(index));
          for (auto& x : out) x = static_cast<std::uint8_t>(index);
          return index % 8 + 1;
        },
        ownThread);
    for (std::uint64_t k = 0; k < 20; ++k) {
      auto piece = ahead.next();
      if (k == failAt) {
        ASSERT_FALSE(piece);
        EXPECT_EQ(piece.error().message, "read failed at " + std::to_string(k));
        break;
      }
      ASSERT_TRUE(piece) << piece.error().message;
      ASSERT_EQ(piece->size(), k % 8 + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // the filler gets ahead
      for (auto x : *piece) ASSERT_EQ(x, k) << "piece " << k << " overwritten while held";
    }
  }
}

}  // namespace
}  // namespace qorm2
