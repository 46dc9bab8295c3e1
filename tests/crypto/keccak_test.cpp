// Known answers for the FIPS 202 functions, one-shot and fed/drawn in odd pieces.
#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/vectors.h"

namespace qorm2::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Absorbs msg in pieces of 1, 2, 3, ... bytes, then squeezes outLen bytes in pieces of 5, 6, 7, ...
Bytes spongeInPieces(Sponge& s, const Bytes& msg, std::size_t outLen) {
  // The loop adds the old step to i before growing it, so pieces start at 0, 1, 3, 6, 10; min
  // clips the last one. A 4-byte message goes in as 1, 2 and 1 bytes, and an empty one makes no
  // absorb call.
  std::size_t step = 1;
  for (std::size_t i = 0; i < msg.size(); i += step, ++step)
    s.absorb(std::span(msg).subspan(i, std::min(step, msg.size() - i)));
  Bytes out(outLen);
  // 32 bytes come out as 5, 6, 7, 8 and a clipped 6.
  step = 5;
  for (std::size_t i = 0; i < outLen; i += step, ++step)
    s.squeeze(std::span(out).subspan(i, std::min(step, outLen - i)));
  return out;
}

// The rvalue reference lets callers pass a temporary such as Shake128{}; the sponge is spent
// afterwards.
Bytes shakeOneShot(Sponge&& s, const Bytes& msg, std::size_t outLen) {
  s.absorb(msg);
  Bytes out(outLen);
  s.squeeze(out);
  return out;
}

TEST(Keccak, KnownAnswers) {
  const auto cases = test::loadVectors("vectors/sha3.txt");
  // Without the exact count, an empty vector list would pass by looping zero times.
  ASSERT_EQ(cases.size(), 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE("vector at line " + std::to_string(c.line));
    const Bytes msg = c.hex("message");
    // The fixed-extent spans below need buffers of exactly these sizes.
    Bytes h256(32), h512(64);
    sha3_256(std::span<std::uint8_t, 32>(h256), msg);
    sha3_512(std::span<std::uint8_t, 64>(h512), msg);
    EXPECT_EQ(h256, c.hex("sha3_256"));
    EXPECT_EQ(h512, c.hex("sha3_512"));
    {
      Sha3_256 s;
      EXPECT_EQ(spongeInPieces(s, msg, 32), c.hex("sha3_256"));
    }
    {
      Sha3_512 s;
      EXPECT_EQ(spongeInPieces(s, msg, 64), c.hex("sha3_512"));
    }
    // Each vector carries one of two output lengths, and the length found decides how much is
    // squeezed.
    const char* n128 = c.has("shake128_64") ? "shake128_64" : "shake128_600";
    const char* n256 = c.has("shake256_64") ? "shake256_64" : "shake256_600";
    const Bytes want128 = c.hex(n128), want256 = c.hex(n256);
    EXPECT_EQ(shakeOneShot(Shake128{}, msg, want128.size()), want128);
    Bytes s256(want256.size());
    shake256(s256, msg);
    EXPECT_EQ(s256, want256);
    {
      Shake128 s;
      EXPECT_EQ(spongeInPieces(s, msg, want128.size()), want128);
    }
    {
      Shake256 s;
      EXPECT_EQ(spongeInPieces(s, msg, want256.size()), want256);
    }
  }
}

// squeezeBlocks must continue the same output stream as squeeze, whatever came before it.
TEST(Keccak, SqueezeBlocksContinuesTheStream) {
  const Bytes msg = {1, 2, 3};
  // 168 bytes is the SHAKE128 rate, so this is four whole blocks plus 10 bytes.
  const Bytes whole = shakeOneShot(Shake128{}, msg, 168 * 4 + 10);
  {
    Shake128 s;
    s.absorb(msg);
    Bytes out(168 * 4 + 10);
    s.squeezeBlocks(std::span(out).first(168 * 2));
    s.squeezeBlocks(std::span(out).subspan(168 * 2, 168));
    s.squeeze(std::span(out).subspan(168 * 3, 10));
    // 10 + 158 completes the fourth block, so the next squeezeBlocks starts on a block edge and
    // asks for a partial block.
    s.squeeze(std::span(out).subspan(168 * 3 + 10, 158));
    s.squeezeBlocks(std::span(out).subspan(168 * 4, 10));
    EXPECT_EQ(out, whole);
  }
  {
    Shake128 s;
    s.absorb(msg);
    Bytes out(168 * 4 + 10);
    s.squeeze(std::span(out).first(7));  // leaves the sponge mid-block
    // Starting at 7, these 504 bytes cross block edges and end at 511, leaving 171.
    s.squeezeBlocks(std::span(out).subspan(7, 168 * 3));
    s.squeeze(std::span(out).subspan(7 + 168 * 3));
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
}  // namespace qorm2::crypto
