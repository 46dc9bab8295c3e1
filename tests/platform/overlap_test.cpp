#include "platform/overlap.h"

#include <gtest/gtest.h>

#include <array>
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

// expectOutcome checks a run against its case: the error it ends with (nullptr:
// none) and that exactly pieces 0 .. count-1 got through, in order.
void expectOutcome(const Status& status, const char* error, const std::vector<std::uint64_t>& done,
                   std::uint64_t count) {
  if (error == nullptr) {
    EXPECT_TRUE(status) << status.error().message;
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, error);
  }
  std::vector<std::uint64_t> expected(count);
  for (std::uint64_t k = 0; k < count; ++k) expected[k] = k;
  EXPECT_EQ(done, expected);
}

// Pieces are filled and used in order, each used from the buffer it was filled
// in while the other thread fills the next: a use that is slow shows any piece
// overwritten while held. The result is that of a run piece by piece: the first
// failure in piece order, and nothing past the piece that ended the run.
TEST(FillAndUseInTurns, PiecesInOrderAndTheFirstFailureInPieceOrder) {
  constexpr std::uint64_t none = 99;
  struct Case {
    const char* name;
    std::uint64_t count, failFill, failUse, emptyAt, stopAt;
    const char* error;  // nullptr: success
    std::uint64_t used;  // pieces used
  };
  const Case cases[] = {
      {"all twenty", 20, none, none, none, none, nullptr, 20},
      {"fill fails at 0", 20, 0, none, none, none, "fill 0", 0},
      {"fill fails at 7", 20, 7, none, none, none, "fill 7", 7},
      {"use fails at 6, fill at 7", 20, 7, 6, none, none, "use 6", 6},
      {"use fails at 7, fill at 8", 20, 8, 7, none, none, "use 7", 7},
      {"empty piece at 5 ends them", none, none, none, 5, none, nullptr, 5},
      {"use stops at 4, fill fails at 5", 20, 5, none, none, 4, nullptr, 5},
      {"use stops at 4, use would fail at 5", 20, none, 5, none, 4, nullptr, 5},
  };
  for (const Case& c : cases) {
    for (const bool ownThread : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ownThread ? ", two threads" : ", one thread"));
      std::uint8_t a[8], b[8];
      std::vector<std::uint64_t> used;
      auto status = fillAndUseInTurns(
          {MutableByteView(a), MutableByteView(b)}, c.count,
          [&](std::uint64_t index, MutableByteView out) -> Result<std::size_t> {
            if (index == c.failFill) return fail("fill " + std::to_string(index));
            if (index == c.emptyAt) return 0;
            for (auto& x : out) x = static_cast<std::uint8_t>(index);
            return index % 8 + 1;
          },
          [&](std::uint64_t index, ByteView piece) -> Result<bool> {
            if (index == c.failUse) return fail("use " + std::to_string(index));
            EXPECT_EQ(piece.size(), index % 8 + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the other thread fills meanwhile
            for (auto x : piece) EXPECT_EQ(x, index) << "piece " << index << " overwritten while used";
            used.push_back(index);
            return index != c.stopAt;
          },
          ownThread);
      expectOutcome(status, c.error, used, c.used);
    }
  }
}

// Three steps, the first and last in turn, each worker in a buffer of its own.
// A slow middle step on even pieces lets a later piece fail first in time: the
// pieces before it still finish, and the first failure in piece order is the
// one reported, as in a run piece by piece.
TEST(RunPiecesInTurns, StepsInTurnRunInOrderAndTheFirstFailureInPieceOrderWins) {
  constexpr std::uint64_t none = 99;
  struct Case {
    const char* name;
    std::uint64_t failRead, failMiddle, failWrite, stopAt;
    const char* error;      // nullptr: success
    std::uint64_t written;  // pieces written
  };
  const Case cases[] = {
      {"all twenty", none, none, none, none, nullptr, 20},
      {"read fails at 0", 0, none, none, none, "read 0", 0},
      {"middle fails at 5", none, 5, none, none, "middle 5", 5},
      {"middle fails at 5 before write fails at 4", none, 5, 4, none, "write 4", 4},
      {"read fails at 9 after middle fails at 8", 9, 8, none, none, "middle 8", 8},
      {"write wants no more after 6, middle fails at 7", none, 7, none, 6, nullptr, 7},
  };
  for (const Case& c : cases) {
    for (const bool ownThread : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ownThread ? ", two threads" : ", one thread"));
      std::array<std::uint64_t, 2> buffers{};
      std::vector<std::uint64_t> read, written;
      auto check = [&](std::size_t w, std::uint64_t index) {
        EXPECT_EQ(buffers[w], index) << "piece " << index << " overwritten while held";
      };
      const std::array<PieceStep, 3> steps{{
          {true,
           [&](std::size_t w, std::uint64_t index) -> Result<bool> {
             if (index == c.failRead) return fail("read " + std::to_string(index));
             read.push_back(index);
             buffers[w] = index;
             return true;
           }},
          {false,
           [&](std::size_t w, std::uint64_t index) -> Result<bool> {
             if (index == c.failMiddle) return fail("middle " + std::to_string(index));
             if (index % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
             check(w, index);
             return true;
           }},
          {true,
           [&](std::size_t w, std::uint64_t index) -> Result<bool> {
             if (index == c.failWrite) return fail("write " + std::to_string(index));
             check(w, index);
             written.push_back(index);
             return index != c.stopAt;
           }},
      }};
      auto status = runPiecesInTurns(20, steps, ownThread);
      expectOutcome(status, c.error, written, c.written);
      for (std::size_t k = 0; k < read.size(); ++k) EXPECT_EQ(read[k], k);
    }
  }
}

}  // namespace
}  // namespace qorm2
