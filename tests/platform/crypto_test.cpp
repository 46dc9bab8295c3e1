/*
 * Drives the project's crypto wrappers with stored vectors, published example values and inputs of
 * its own, and compares the results with libsodium, libargon2 or the expected bytes. The AEAD
 * tests share one shape: a sealer and an opener are passed as function pointers, so the one-call,
 * split and piecewise versions run through the same checks. Sealing and opening work in place on a
 * caller's buffer, which is why the tests copy their input first and look at that same buffer
 * afterwards. A refused open must leave the buffer zeroed and report one fixed message. Key
 * derivation, hashing, X25519, comparison and random bytes follow, with attention to values right
 * at their limits.
 */
#include "platform/crypto/aead.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/x25519.h"
#include "platform/crypto/compare.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/memory.h"
#include "support/vectors.h"

namespace qorm2 {
namespace {

using test::loadVectors;
using test::VectorCase;

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// An empty view counts as all zero, so the wipe checks hold trivially for an empty message.
bool allZero(ByteView v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

using SealFn = Status (*)(ByteView, ByteView, ByteView, MutableByteView,
                          std::span<std::uint8_t, aeadTagSize>);
using OpenFn = Status (*)(ByteView, ByteView, ByteView, MutableByteView, ByteView);

// checkAeadCase runs one Wycheproof-shaped case: "valid" must seal to ct || tag and
// open back to msg; anything else must be refused with the data wiped.
void checkAeadCase(const VectorCase& c, SealFn seal, OpenFn open) {
  // The ASSERT macros below return from this helper but not from the test that called it, so the
  // caller carries on with its next case. The trace is what ties a failure to its record in the
  // vector file.
  SCOPED_TRACE("tcId " + c.text("tcId") + " at line " + std::to_string(c.line) +
               (c.has("flags") ? " [" + c.text("flags") + "]" : ""));
  const Bytes key = c.hex("key"), iv = c.hex("iv"), aad = c.hex("aad"), msg = c.hex("msg"), ct = c.hex("ct"),
              tag = c.hex("tag");
  if (c.text("result") == "valid") {
    // The same buffer goes from plaintext to ciphertext and back. The open is given the vector's
    // tag instead of gotTag, so a wrong tag from the sealer cannot be hidden by an opener that
    // makes the same mistake.
    Bytes data = msg;
    std::array<std::uint8_t, aeadTagSize> gotTag{};
    ASSERT_TRUE(seal(key, iv, aad, data, gotTag).has_value());
    EXPECT_EQ(data, ct);
    EXPECT_EQ(Bytes(gotTag.begin(), gotTag.end()), tag);
    ASSERT_TRUE(open(key, iv, aad, data, tag).has_value());
    EXPECT_EQ(data, msg);
  } else {
    // This branch never calls seal: it starts from the recorded ciphertext, which the open has to
    // overwrite with zeros. Running it again with another sealer would test nothing new.
    Bytes data = ct;
    auto status = open(key, iv, aad, data, tag);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "authentication failed");
    EXPECT_TRUE(allZero(data));
  }
}

// The two-thread open taken for every length, down to the empty message.
Status openSplitAlways(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  return xchacha20poly1305OpenSplit(key, nonce, aad, data, tag, 0);
}

// A sealer fed the message in uneven pieces, around and across 64-byte blocks.
Status sealInPieces(AeadSealer::Cipher cipher, ByteView key, ByteView nonce, ByteView aad,
                    MutableByteView data, std::span<std::uint8_t, aeadTagSize> tag) {
  // The running offsets are 1, 64, 66, 130, 260, 265 and 1265, then the sizes repeat. So the first
  // block is completed by a second piece, the 64-byte piece straddles a block boundary, and the
  // 5-byte piece stays inside one block.
  static constexpr std::size_t sizes[] = {1, 63, 2, 64, 130, 5, 1000};
  auto sealer = beginAeadSeal(cipher, key, nonce, aad);
  if (!sealer) return std::unexpected(sealer.error());
  // An empty message skips the loop and goes straight to finish, which then yields a tag over the
  // associated data alone.
  for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
    if (auto s = sealer->update(data.subspan(at, n)); !s) return s;
    at += n;
  }
  return sealer->finish(tag);
}

// An opener fed the message in pieces of whole blocks but the last; the pieces
// are decrypted last to first, once all were taken, as two threads may.
// Failure wipes the data, as the one-call opens do.
Status openInPieces(AeadSealer::Cipher cipher, ByteView key, ByteView nonce, ByteView aad,
                    MutableByteView data, ByteView tag) {
  // Each size is a multiple of 64, so each piece starts on a block boundary; min() can shorten the
  // last one alone. A 100-byte message becomes (0, 64) and (64, 36), and is decrypted at 64 first,
  // then at 0.
  static constexpr std::size_t sizes[] = {64, 192, 128, 1024, 64};
  // Running the steps in a lambda called on the spot gathers its early returns into one status, so
  // the wipe below covers a failed begin, absorb, decrypt or finish alike.
  auto status = [&]() -> Status {
    auto opener = beginAeadOpen(cipher, key, nonce, aad);
    if (!opener) return std::unexpected(opener.error());
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
      // The whole ciphertext is absorbed before anything is decrypted, because decryption
      // overwrites the same buffer and the tag is computed over the ciphertext.
      if (auto s = opener->absorb(data.subspan(at, n)); !s) return s;
      pieces.emplace_back(at, n);
      at += n;
    }
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      if (auto s = opener->decryptAt(it->first, data.subspan(it->first, it->second)); !s) return s;
    }
    // The tag is checked after the plaintext has been written, so until finish succeeds the buffer
    // holds unauthenticated data.
    return opener->finish(tag);
  }();
  // A failed begin must wipe too: the short-nonce case of the tamper test expects zeros although
  // no piece may have been touched.
  if (!status) zeroBytes(data);
  return status;
}

// SealFn and OpenFn are plain function pointers and have no place for a cipher argument, so this
// adapter and the three after it each fix one cipher.
Status xchachaOpenInPieces(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  return openInPieces(AeadSealer::Cipher::XChaCha20Poly1305, key, nonce, aad, data, tag);
}

Status aesGcmOpenInPieces(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  return openInPieces(AeadSealer::Cipher::Aes256Gcm, key, nonce, aad, data, tag);
}

Status xchachaSealInPieces(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                           std::span<std::uint8_t, aeadTagSize> tag) {
  return sealInPieces(AeadSealer::Cipher::XChaCha20Poly1305, key, nonce, aad, data, tag);
}

Status aesGcmSealInPieces(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                          std::span<std::uint8_t, aeadTagSize> tag) {
  return sealInPieces(AeadSealer::Cipher::Aes256Gcm, key, nonce, aad, data, tag);
}

TEST(Aead, XChaCha20Poly1305Vectors) {
  auto cases = loadVectors("vectors/xchacha20poly1305.txt");
  int wycheproof = 0;
  for (const auto& c : cases) {
    if (c.section == "draft") {
      // checkAeadCase reads result and tcId from the record, so they are filled in here, on a copy
      // because the loaded case is const.
      VectorCase valid = c;
      valid.values["result"] = "valid";
      valid.values["tcId"] = "draft A.3.1";
      checkAeadCase(valid, xchacha20poly1305Seal, xchacha20poly1305Open);
      checkAeadCase(valid, xchacha20poly1305Seal, openSplitAlways);
      checkAeadCase(valid, xchachaSealInPieces, xchacha20poly1305Open);
      checkAeadCase(valid, xchacha20poly1305Seal, xchachaOpenInPieces);
    } else {
      checkAeadCase(c, xchacha20poly1305Seal, xchacha20poly1305Open);
      checkAeadCase(c, xchacha20poly1305Seal, openSplitAlways);
      checkAeadCase(c, xchacha20poly1305Seal, xchachaOpenInPieces);
      // Cases with another result never reach the sealer inside checkAeadCase, so the piecewise
      // sealer is run for valid ones alone.
      if (c.text("result") == "valid") checkAeadCase(c, xchachaSealInPieces, xchacha20poly1305Open);
      ++wycheproof;
    }
  }
  // The count catches a vector file that was cut short or a section that was not recognised; the
  // draft cases are not part of it.
  EXPECT_EQ(wycheproof, 315);
}

TEST(Aead, Aes256GcmVectors) {
  auto cases = loadVectors("vectors/aes256gcm.txt");
  // Without this check an empty list would let the loop run zero times and the test pass.
  ASSERT_EQ(cases.size(), 66u);
  for (const auto& c : cases) {
    checkAeadCase(c, aes256gcmSeal, aes256gcmOpen);
    checkAeadCase(c, aes256gcmSeal, aesGcmOpenInPieces);
    if (c.text("result") == "valid") checkAeadCase(c, aesGcmSealInPieces, aes256gcmOpen);
  }
}

TEST(Aead, HChaCha20Vectors) {
  auto cases = loadVectors("vectors/hchacha20.txt");
  ASSERT_EQ(cases.size(), 2u);
  for (const auto& c : cases) {
    // HChaCha20 turns the key and a 16-byte nonce into a 32-byte subkey. XChaCha20 uses it on the
    // first 16 bytes of its 24-byte nonce, so an error here would spoil the XChaCha results as
    // well.
    std::array<std::uint8_t, 32> out{};
    hchacha20(out, c.hex("key"), c.hex("nonce16"));
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.hex("subkey")) << "line " << c.line;
  }
}

// One pairing of a sealer with an opener, run through the round-trip and tamper tests. nonceSize
// must fit the cipher that both functions use.
struct AeadKind {
  const char* name;
  std::size_t nonceSize;
  SealFn seal;
  OpenFn open;
};
// Each split or piecewise function is paired with a one-call counterpart, so a mistake shared by
// two piecewise halves cannot cancel out. A new variant added here is picked up by both tests that
// loop over the table.
const AeadKind aeadKinds[] = {
    {"xchacha20poly1305", xchachaNonceSize, xchacha20poly1305Seal, xchacha20poly1305Open},
    {"aes256gcm", aesGcmNonceSize, aes256gcmSeal, aes256gcmOpen},
    {"xchacha20poly1305 opened in two halves", xchachaNonceSize, xchacha20poly1305Seal, openSplitAlways},
    {"xchacha20poly1305 sealed in pieces", xchachaNonceSize, xchachaSealInPieces, xchacha20poly1305Open},
    {"aes256gcm sealed in pieces", aesGcmNonceSize, aesGcmSealInPieces, aes256gcmOpen},
    {"xchacha20poly1305 opened in pieces", xchachaNonceSize, xchacha20poly1305Seal, xchachaOpenInPieces},
    {"aes256gcm opened in pieces", aesGcmNonceSize, aes256gcmSeal, aesGcmOpenInPieces},
};

TEST(Aead, InPlaceRoundTripsAtSeveralSizes) {
  for (const auto& kind : aeadKinds) {
    // The sizes cover no data, less than one 64-byte block, exactly one block, and 1 MiB.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(kind.name) + " size " + std::to_string(size));
      Bytes key(32), nonce(kind.nonceSize), plain(size);
      ASSERT_TRUE(randomFill(key).has_value());
      ASSERT_TRUE(randomFill(nonce).has_value());
      ASSERT_TRUE(randomFill(plain).has_value());
      const Bytes aad = {'h', 'd', 'r'};
      Bytes data = plain;
      std::array<std::uint8_t, aeadTagSize> tag{};
      ASSERT_TRUE(kind.seal(key, nonce, aad, data, tag).has_value());
      // Shorter ciphertext may equal its plaintext: an empty one always does, and a single random
      // byte does about once in 256 runs.
      if (size >= 64) {
        EXPECT_NE(data, plain);
      }
      ASSERT_TRUE(kind.open(key, nonce, aad, data, tag).has_value());
      EXPECT_EQ(data, plain);
    }
  }
}

TEST(Aead, TamperedInputsAreRefusedAndWiped) {
  for (const auto& kind : aeadKinds) {
    Bytes key(32, 7), nonce(kind.nonceSize, 9), aad = {1, 2, 3, 4};
    const Bytes plain(100, 0x5a);
    Bytes sealed = plain;
    std::array<std::uint8_t, aeadTagSize> tagArr{};
    ASSERT_TRUE(kind.seal(key, nonce, aad, sealed, tagArr).has_value());
    const Bytes tag(tagArr.begin(), tagArr.end());

    // A full set of inputs for one open. Each case changes one of them and keeps the true values
    // of the rest, so a refusal can be put down to that change.
    struct Tamper {
      const char* what;
      Bytes key, nonce, aad, data, tag;
    };
    // The argument is taken by value, so the original stays intact for the cases that follow.
    auto flip = [](Bytes b, std::size_t i) {
      b[i] ^= 0x01;
      return b;
    };
    // Several flips sit at the very end of their field, such as index 15 of the 16-byte tag and 31
    // of the 32-byte key, where a comparison or copy that stopped early would miss them. The two
    // short inputs must give the same message as a failed tag, not a size error of their own.
    const Tamper cases[] = {
        {"ciphertext byte", key, nonce, aad, flip(sealed, 50), tag},
        {"tag byte", key, nonce, aad, sealed, flip(tag, 15)},
        {"aad byte", key, nonce, flip(aad, 0), sealed, tag},
        {"nonce byte", key, flip(nonce, nonce.size() - 1), aad, sealed, tag},
        {"key byte", flip(key, 31), nonce, aad, sealed, tag},
        {"short tag", key, nonce, aad, sealed, Bytes(tag.begin(), tag.end() - 1)},
        {"short nonce", key, Bytes(nonce.begin(), nonce.end() - 1), aad, sealed, tag},
    };
    // Copied, because the open writes into t.data and the table is const.
    for (auto t : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + t.what);
      auto status = kind.open(t.key, t.nonce, t.aad, t.data, t.tag);
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message, "authentication failed");
      EXPECT_TRUE(allZero(t.data));
    }
  }
}

// Messages around the size from which the open splits, sealed by libsodium:
// each opens to its plaintext, and a flipped bit anywhere (either side of where
// the halves meet, the last byte, the tag, the associated data) is refused
// with the whole message wiped.
TEST(Aead, SplitOpenOfLargeMessages) {
  const Bytes key(32, 0x3c), nonce(24, 0xa5);
  // One byte below the threshold, the threshold itself and just above it, then a larger message
  // whose length is 17 bytes past a whole number of 64-byte blocks.
  for (std::size_t size : {aeadSplitFrom - 1, aeadSplitFrom, aeadSplitFrom + 1, aeadSplitFrom + 63,
                           (std::size_t{9} << 20) + 17}) {
    // 17 bytes is one more than Poly1305's 16-byte block, so this associated data needs padding
    // before the ciphertext is authenticated.
    for (const Bytes& aad : {Bytes{}, Bytes(17, 0x42)}) {
      SCOPED_TRACE("size " + std::to_string(size) + " aad " + std::to_string(aad.size()));
      Bytes plain(size);
      ASSERT_TRUE(randomFill(plain).has_value());
      // libsodium's combined call writes the ciphertext and then the tag into one buffer; they are
      // separated below because our open takes them apart.
      Bytes sealed(size + aeadTagSize);
      unsigned long long sealedLength = 0;
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedLength, plain.data(), size,
                                                           aad.data(), aad.size(), nullptr, nonce.data(),
                                                           key.data()),
                0);
      const Bytes body(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(size));
      const Bytes tag(sealed.end() - aeadTagSize, sealed.end());

      Bytes data = body;
      ASSERT_TRUE(xchacha20poly1305OpenSplit(key, nonce, aad, data, tag, aeadSplitFrom).has_value());
      EXPECT_TRUE(data == plain);

      // Three quarters of the message, rounded down to a whole block. For the largest size,
      // 9437201, that is 9437201 / 4 = 2359300, times 3 = 7077900, rounded down to 7077888. If the
      // split point of the open moves, this must move with it, or the two middle flips no longer
      // fall on either side of it.
      const std::size_t meet = size / 4 * 3 / 64 * 64;
      struct Flip {
        const char* where;
        Bytes data, tag, aad;
      };
      auto flip = [](Bytes b, std::size_t i) {
        b[i] ^= 0x80;
        return b;
      };
      std::vector<Flip> flips = {{"first byte", flip(body, 0), tag, aad},
                                 {"before the meeting point", flip(body, meet - 1), tag, aad},
                                 {"at the meeting point", flip(body, meet), tag, aad},
                                 {"last byte", flip(body, size - 1), tag, aad},
                                 {"tag", body, flip(tag, 0), aad}};
      // Index 16 is the last of the 17 bytes and sits alone in the second Poly1305 block. Empty
      // associated data has no byte to flip.
      if (!aad.empty()) flips.push_back({"associated data", body, tag, flip(aad, 16)});
      for (auto& f : flips) {
        SCOPED_TRACE(f.where);
        auto status = xchacha20poly1305OpenSplit(key, nonce, f.aad, f.data, f.tag, aeadSplitFrom);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message, "authentication failed");
        EXPECT_TRUE(allZero(f.data));
      }
    }
  }

  // Long associated data holds the MAC back for milliseconds before it reads the
  // ciphertext: the keystream must wait for it all the same.
  const Bytes longAad(std::size_t{48} << 20, 0x17);
  // Exactly the threshold size, the smallest message for which the open splits.
  Bytes plain(aeadSplitFrom);
  ASSERT_TRUE(randomFill(plain).has_value());
  Bytes data = plain;
  std::array<std::uint8_t, aeadTagSize> tag{};
  ASSERT_TRUE(xchacha20poly1305Seal(key, nonce, longAad, data, tag).has_value());
  ASSERT_TRUE(xchacha20poly1305OpenSplit(key, nonce, longAad, data, tag, aeadSplitFrom).has_value());
  EXPECT_TRUE(data == plain);
}

// Each call gets one size wrong: a key one byte short, an AES-128 key where 32 bytes are needed,
// or the nonce length that belongs to the other cipher (12 against 24 bytes).
TEST(Aead, SealRefusesWrongSizes) {
  Bytes data(4);
  std::array<std::uint8_t, aeadTagSize> tag{};
  EXPECT_FALSE(xchacha20poly1305Seal(Bytes(31), Bytes(24), {}, data, tag).has_value());
  EXPECT_FALSE(xchacha20poly1305Seal(Bytes(32), Bytes(12), {}, data, tag).has_value());
  EXPECT_FALSE(aes256gcmSeal(Bytes(16), Bytes(12), {}, data, tag).has_value());
  EXPECT_FALSE(aes256gcmSeal(Bytes(32), Bytes(24), {}, data, tag).has_value());
}

TEST(Aead, XChaChaAgreesWithLibsodium) {
  Bytes key(32, 0x11), nonce(24, 0x22), aad = {9, 8, 7}, plain(1000);
  ASSERT_TRUE(randomFill(plain).has_value());
  Bytes expected(plain.size() + 16);
  unsigned long long outLen = 0;
  // The combined output is ciphertext followed by the 16-byte tag, so our separate results are
  // joined in that order before comparing. The nullptr is libsodium's secret nonce parameter,
  // which this construction does not use.
  ASSERT_EQ(
      crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), &outLen, plain.data(), plain.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(), key.data()),
      0);
  Bytes data = plain;
  std::array<std::uint8_t, aeadTagSize> tag{};
  ASSERT_TRUE(xchacha20poly1305Seal(key, nonce, aad, data, tag).has_value());
  EXPECT_EQ(concat(data, Bytes(tag.begin(), tag.end())), expected);
}

TEST(Kdf, HkdfVectors) {
  auto cases = loadVectors("vectors/hkdf.txt");
  ASSERT_EQ(cases.size(), 24u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section + " tcId " + c.text("tcId") + " [" + c.text("flags") + "]");
    // The section name picks the hash; anything other than "sha256" is run as SHA-384.
    auto fn = c.section == "sha256" ? hkdfSha256 : hkdfSha384;
    auto okm = fn(c.hex("ikm"), c.hex("salt"), c.hex("info"), std::stoul(c.text("size")));
    if (c.text("result") == "valid") {
      ASSERT_TRUE(okm.has_value()) << okm.error().message;
      EXPECT_EQ(Bytes(okm->begin(), okm->end()), c.hex("okm"));
    } else {
      EXPECT_FALSE(okm.has_value());
    }
  }
}

TEST(Hash, Sha256AndSha384KnownAnswers) {
  // FIPS 180-4 examples for "abc".
  auto h256 = sha256(asBytes("abc"));
  auto h384 = sha384(asBytes("abc"));
  // Serves purely as a hex decoder: the digests go in as text and hex() gives back the bytes to
  // compare.
  VectorCase want;
  want.values["sha256"] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  want.values["sha384"] =
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
  EXPECT_EQ(Bytes(h256.begin(), h256.end()), want.hex("sha256"));
  EXPECT_EQ(Bytes(h384.begin(), h384.end()), want.hex("sha384"));
}

TEST(Kdf, Argon2idVectors) {
  auto cases = loadVectors("vectors/argon2id.txt");
  ASSERT_EQ(cases.size(), 7u);
  for (const auto& c : cases) {
    SCOPED_TRACE("argon2id vector at line " + std::to_string(c.line));
    const Bytes password = c.hex("password"), salt = c.hex("salt"), secret = c.hex("secret"),
                ad = c.hex("ad"), tag = c.hex("tag");
    // Compares the decoded tag with the length the record states, since tag.size() is then used as
    // the requested output length.
    ASSERT_EQ(tag.size(), std::stoul(c.text("tagLength")));
    const auto t = static_cast<std::uint32_t>(std::stoul(c.text("t")));
    const auto m = static_cast<std::uint32_t>(std::stoul(c.text("mKiB")));
    const auto p = static_cast<std::uint32_t>(std::stoul(c.text("p")));
    // argon2id() has no parameters for lanes, a secret or associated data, so vectors that need
    // none of these go through it and the others go to libargon2 directly.
    if (p == 1 && secret.empty() && ad.empty()) {
      auto key = argon2id(password, salt, t, m, tag.size());
      ASSERT_TRUE(key.has_value()) << key.error().message;
      EXPECT_EQ(Bytes(key->begin(), key->end()), tag);
    } else {
      // The RFC 9106 vector uses four lanes, a secret and associated data, which this
      // program never does; it checks the linked libargon2 itself.
      Bytes out(tag.size());
      // argon2_context wants non-const pointers, so the const inputs are copied. The context
      // merely points into these vectors, which have to stay alive and unresized until argon2_ctx
      // returns.
      Bytes pwd = password, s = salt, k = secret, x = ad;
      // Zeroing leaves the allocator callbacks null, which makes libargon2 use its own allocation,
      // and leaves the flags at their default.
      argon2_context ctx{};
      ctx.out = out.data();
      ctx.outlen = static_cast<std::uint32_t>(out.size());
      ctx.pwd = pwd.data();
      ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
      ctx.salt = s.data();
      ctx.saltlen = static_cast<std::uint32_t>(s.size());
      ctx.secret = k.data();
      ctx.secretlen = static_cast<std::uint32_t>(k.size());
      ctx.ad = x.data();
      ctx.adlen = static_cast<std::uint32_t>(x.size());
      ctx.t_cost = t;
      ctx.m_cost = m;
      // The lane count is part of what is hashed and changes the tag, while the thread count
      // affects speed alone. One thread can therefore compute a four-lane vector.
      ctx.lanes = p;
      ctx.threads = 1;
      ctx.version = ARGON2_VERSION_13;
      ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
      EXPECT_EQ(out, tag);
    }
  }
}

TEST(Kdf, Argon2idLibsodiumAndLibargon2Agree) {
  // Our wrapper takes libsodium for 16-byte salts; the reference library must give the same key.
  const Bytes password = {'p', 'w'};
  Bytes salt(16);
  ASSERT_TRUE(randomFill(salt).has_value());
  // Both sides use 64 KiB, one lane and 32 bytes of output, so the number of passes is the one
  // cost that varies.
  for (std::uint32_t t : {1u, 3u}) {
    auto ours = argon2id(password, salt, t, 64, 32);
    ASSERT_TRUE(ours.has_value());
    Bytes reference(32);
    ASSERT_EQ(argon2id_hash_raw(t, 64, 1, password.data(), password.size(), salt.data(), salt.size(),
                                reference.data(), reference.size()),
              ARGON2_OK);
    EXPECT_EQ(Bytes(ours->begin(), ours->end()), reference);
    // And a salt one byte longer goes through libargon2 without complaint.
    Bytes longSalt = concat(salt, {0});
    // libsodium's password hash takes salts of exactly 16 bytes, so 17 bytes forces the other
    // route. Success alone is checked here, not the key.
    EXPECT_TRUE(argon2id(password, longSalt, t, 64, 32).has_value());
  }
}

TEST(Kdf, Argon2idLimits) {
  const Bytes pwd = {'x'};
  struct Case {
    std::size_t saltSize;
    std::uint32_t ops, memKiB;
    const char* error;
  };
  // The rejected values sit directly outside the limits: 7 against 8 bytes of salt, 7 against 8
  // KiB, 4194305 against 4194304 KiB, 0 and 65 against 1 to 64 passes. 0xffffffff KiB would also
  // overflow if it were turned into bytes in 32 bits.
  const Case cases[] = {
      {7, 2, 64, "argon2id salt must be at least 8 bytes"},
      {0, 2, 64, "argon2id salt must be at least 8 bytes"},
      {16, 2, 7, "argon2id memory cost out of range (8 KiB to 4194304 KiB)"},
      {16, 2, 4194305, "argon2id memory cost out of range (8 KiB to 4194304 KiB)"},
      {16, 2, 0xffffffffu, "argon2id memory cost out of range (8 KiB to 4194304 KiB)"},
      {16, 0, 64, "argon2id time cost out of range (1 to 64)"},
      {16, 65, 64, "argon2id time cost out of range (1 to 64)"},
      // The salt is checked before the costs: costs from a hostile file never reach an allocation.
      {4, 0xffffffffu, 0xffffffffu, "argon2id salt must be at least 8 bytes"},
  };
  for (const auto& c : cases) {
    auto r = argon2id(pwd, Bytes(c.saltSize, 1), c.ops, c.memKiB);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(argon2id(pwd, Bytes(8, 1), 1, 8).has_value());  // the floors themselves are allowed
}

TEST(Kdf, Argon2idCostsFromAFileAreHeldToTheMachine) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  // Mind the units: memKiB is in KiB, while available is in bytes.
  struct Case {
    std::uint32_t ops, memKiB;
    std::uint64_t available;
    const char* error;  // nullptr: affordable
  };
  // Two limits are probed: memory times passes may reach 4194304, and memory may not exceed what
  // is available. 4 x 1048576 and 64 x 65536 both hit 4194304 exactly and pass, while 3 x 2097152
  // = 6291456 does not. One GiB less 1024 bytes is 1048575 KiB, one short of the request. In the
  // last two rows the product is too large as well, yet the answer is success, because
  // out-of-range costs are not judged here.
  const Case cases[] = {
      {2, 65536, 8 * gib, nullptr},            // this program's own costs
      {4, 1048576, 8 * gib, nullptr},          // 1 GiB x 4, libsodium's "sensitive"
      {1, 4194304, 8 * gib, nullptr},          // 4 GiB x 1
      {64, 65536, 8 * gib, nullptr},           // 64 MiB x 64
      {3, 2097152, 0, "argon2id costs of 2097152 KiB x 3 passes would take too long (at most 4194304 KiB x passes)"},
      {5, 1048576, 8 * gib, "argon2id costs of 1048576 KiB x 5 passes would take too long (at most 4194304 KiB x passes)"},
      {1, 1048576, gib - 1024,
       "argon2id memory cost of 1048576 KiB is more than this machine has available (1048575 KiB)"},
      {1, 1048576, gib, nullptr},  // exactly what is available
      // Out of range: left to argon2id and its own messages.
      {65, 65536, gib, nullptr},
      {1, 4194305, gib, nullptr},
  };
  for (const auto& c : cases) {
    auto s = argon2idAffordable(c.ops, c.memKiB, c.available);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.ops << " x " << c.memKiB << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value()) << c.ops << " x " << c.memKiB;
      EXPECT_EQ(s.error().message, c.error);
    }
  }
  // The machine's own figure is plausible where it is known.
  const std::uint64_t available = availableMemoryBytes();
  // Zero stands for a figure that could not be determined, so there is nothing to compare.
  if (available != 0) {
    EXPECT_LE(available, physicalMemoryBytes());
  }
}

TEST(X25519, Vectors) {
  auto cases = loadVectors("vectors/x25519.txt");
  ASSERT_EQ(cases.size(), 44u);
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("tcId " + c.text("tcId") + " [" + c.text("flags") + "]");
    auto shared = x25519(c.hex("private"), c.hex("public"));
    const Bytes want = c.hex("shared");
    // Every case here computes a value; the low-order ones are "acceptable" to
    // refuse, which this program does.
    EXPECT_NE(c.text("result"), "invalid");
    // A low-order public point gives an all-zero shared secret whatever the private key is, so the
    // expected value itself shows which cases must be refused.
    if (allZero(want)) {
      EXPECT_EQ(c.text("result"), "acceptable");
      ASSERT_FALSE(shared.has_value());
      const std::string suffix = "bad X25519 remote ECDH input: low order point";
      // Just the ending is compared, which leaves any text in front of it free to change.
      EXPECT_TRUE(shared.error().message.ends_with(suffix)) << shared.error().message;
      ++refused;
    } else {
      ASSERT_TRUE(shared.has_value()) << shared.error().message;
      EXPECT_EQ(Bytes(shared->begin(), shared->end()), want);
    }
  }
  // 31 of the 44 cases are refused, so the other 13 must have produced a matching secret.
  EXPECT_EQ(refused, 31);
}

TEST(X25519, BaseMatchesRfc7748AndAgreesBothWays) {
  // RFC 7748 section 6.1.
  VectorCase v;
  // The private keys a and b, the public key A and the shared secret K. The public key for b is
  // not compared directly; it is checked through k1, which has to equal K.
  v.values["a"] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  v.values["A"] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  v.values["b"] = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  v.values["K"] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto pubA = x25519Base(v.hex("a"));
  ASSERT_TRUE(pubA.has_value());
  EXPECT_EQ(*pubA, v.hex("A"));
  auto pubB = x25519Base(v.hex("b"));
  ASSERT_TRUE(pubB.has_value());
  // Each side combines its own private key with the other's public key, and both must arrive at K.
  auto k1 = x25519(v.hex("a"), *pubB);
  auto k2 = x25519(v.hex("b"), *pubA);
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_EQ(Bytes(k1->begin(), k1->end()), v.hex("K"));
  EXPECT_EQ(Bytes(k2->begin(), k2->end()), v.hex("K"));
  EXPECT_FALSE(x25519(Bytes(31), Bytes(32)).has_value());
  EXPECT_FALSE(x25519Base(Bytes(33)).has_value());
}

// Unequal lengths compare as different even when one input is a prefix of the other, and two empty
// inputs are equal.
TEST(Compare, CtEqual) {
  EXPECT_TRUE(ctEqual({}, {}));
  EXPECT_TRUE(ctEqual(asBytes("abc"), asBytes("abc")));
  EXPECT_FALSE(ctEqual(asBytes("abc"), asBytes("abd")));
  EXPECT_FALSE(ctEqual(asBytes("abc"), asBytes("ab")));
  EXPECT_FALSE(ctEqual(asBytes(""), asBytes("a")));
}

TEST(Random, FillsAndVaries) {
  Bytes a(64), b(64);
  ASSERT_TRUE(randomFill(a).has_value());
  ASSERT_TRUE(randomFill(b).has_value());
  // Two independent 64-byte fills match with a chance of 1 in 2^512, so equality means the bytes
  // are not random.
  EXPECT_NE(a, b);
  EXPECT_FALSE(allZero(a));
  Bytes big((32u << 20) + 4096);  // above getrandom's 32 MiB per-call ceiling
  ASSERT_TRUE(randomFill(big).has_value());
  // The vector starts out zeroed and its last 64 bytes lie past the first 32 MiB. A fill that made
  // one system call and ignored its short count would leave them zero.
  EXPECT_FALSE(allZero(ByteView(big).subspan(big.size() - 64)));
  // An empty request is a success, which the zero-length AEAD round trips rely on when they fill
  // an empty plaintext.
  EXPECT_TRUE(randomFill({}).has_value());
}

TEST(AesImplementation, NamesOpenSslProviderAndHardware) {
  auto name = aesImplementationName();
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(name->starts_with("OpenSSL 3.")) << *name;
  EXPECT_NE(name->find("provider "), std::string::npos) << *name;
  // Lower-cased so that the search below matches whatever the capitalisation. The lambda takes
  // unsigned char because std::tolower is undefined for negative values other than EOF.
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(lower.find("boring"), std::string::npos);
}

}  // namespace
}  // namespace qorm2
