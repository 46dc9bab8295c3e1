// SHA-256 and SHA-384, HMAC and HKDF over them.
// Constant time: the compression functions use no data-dependent branch or table index;
// only public lengths steer the buffering and padding.
//
// References:
//   FIPS 180-4, Secure Hash Standard (2015): Section 4.1.2 and 4.1.3 (functions), 4.2.2 and 4.2.3
//     (constants), 5.1 (padding), 5.3.3 and 5.3.4 (initial hash values), 6.2.2 and 6.4.2
//     (hash computation).
//   FIPS 198-1, The Keyed-Hash Message Authentication Code (2008): Section 4.
//   RFC 5869, HMAC-based Extract-and-Expand Key Derivation Function (2010): Section 2.2, 2.3.
#include "crypto/sha2.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/ct.h"

namespace qorm2::crypto {
namespace {

// FIPS 180-4, Section 4.2.2: the first 32 bits of the fractional parts of the cube roots
// of the first 64 primes.
constexpr std::uint32_t k256[64] = {
    0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U, 0xab1c5ed5U,
    0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU, 0x9bdc06a7U, 0xc19bf174U,
    0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU, 0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU,
    0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U, 0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U,
    0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU, 0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U,
    0xa2bfe8a1U, 0xa81a664bU, 0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U,
    0x19a4c116U, 0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
    0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U, 0xc67178f2U};

// FIPS 180-4, Section 4.2.3: the first 64 bits of the same cube roots, 80 primes.
constexpr std::uint64_t k512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// FIPS 180-4, Section 5.3.3 and 5.3.4.
constexpr std::array<std::uint32_t, 8> iv256 = {0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU,
                                                0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U};
constexpr std::array<std::uint64_t, 8> iv384 = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

// The copy through memcpy allows any alignment, which matters because absorb hands compress
// pointers straight into the caller's data. The bytes 61 62 63 80 load as 0x61626380 whatever the
// native byte order.
template <class Word>
inline Word loadBe(const std::uint8_t* p) noexcept {
  Word v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Inverse of loadBe, used for the digest words and for the length field in pad.
template <class Word>
inline void storeBe(std::uint8_t* p, Word v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// FIPS 180-4, Section 6.2.2 steps 1-4: one 64-byte block into the chaining value.
void compress256(std::array<std::uint32_t, 8>& h, const std::uint8_t* block) noexcept {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = loadBe<std::uint32_t>(block + 4 * t);
  // Each new word depends on the words 2, 7, 15 and 16 places back, so the schedule must be filled
  // in ascending order; at t = 16 the oldest one read is w[0].
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = s1 + w[t - 7] + s0 + w[t - 16];
  }
  // The rounds work on copies, because the old chaining value is needed again after the last
  // round.
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 =
        hh + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + k256[t] + w[t];
    const std::uint32_t t2 =
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The registers shift from the last to the first, so that each is read before it is
    // overwritten. In particular e must take d + t1 before d receives c.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The old chaining value is added in rather than replaced; without this the block step could be
  // run backwards. Unsigned wrap-around gives the addition modulo 2^32 that the standard asks for.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  // The first 16 words are the message block itself, which under Hmac is the key XORed with a pad.
  ctWipeObject(w);
}

// FIPS 180-4, Section 6.4.2 steps 1-4: one 128-byte block into the chaining value.
void compress512(std::array<std::uint64_t, 8>& h, const std::uint8_t* block) noexcept {
  // Same structure as compress256, but with 64-bit words, 80 rounds and other rotation counts. The
  // third term of s0 and s1 is a plain shift, not a rotation.
  std::uint64_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = loadBe<std::uint64_t>(block + 8 * t);
  for (int t = 16; t < 80; ++t) {
    const std::uint64_t s0 = std::rotr(w[t - 15], 1) ^ std::rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const std::uint64_t s1 = std::rotr(w[t - 2], 19) ^ std::rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = s1 + w[t - 7] + s0 + w[t - 16];
  }
  std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 80; ++t) {
    const std::uint64_t t1 =
        hh + (std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41)) + ((e & f) ^ (~e & g)) + k512[t] + w[t];
    const std::uint64_t t2 =
        (std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  ctWipeObject(w);
}

// Buffers data into whole blocks for compress. The position inside the block is the public
// running length.
template <class Word, std::size_t BlockSize, void (*Compress)(std::array<Word, 8>&, const std::uint8_t*)>
void absorb(std::array<Word, 8>& h, std::array<std::uint8_t, BlockSize>& block, std::uint64_t& length,
            std::span<const std::uint8_t> data) noexcept {
  if (data.empty()) return;  // an empty span may carry a null pointer, which memcpy must not see
  // The fill level must be taken before length grows. Between calls block holds exactly length %
  // BlockSize pending bytes, so there is no separate fill counter to keep in step.
  std::size_t fill = static_cast<std::size_t>(length % BlockSize);
  length += data.size();
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  if (fill != 0) {
    // Tops up a partly filled block first. With 64-byte blocks, length 70 and 100 new bytes, fill
    // is 6 and take is 58; one block is compressed and 42 bytes are left, which matches the new
    // length 170 % 64.
    const std::size_t take = std::min(left, BlockSize - fill);
    std::memcpy(block.data() + fill, p, take);
    p += take, left -= take, fill += take;
    // Everything was taken and the block is still short, so it must not be compressed yet.
    if (fill < BlockSize) return;
    Compress(h, block.data());
  }
  // Whole blocks are compressed directly from the caller's memory, without passing through the
  // buffer.
  for (; left >= BlockSize; p += BlockSize, left -= BlockSize) Compress(h, p);
  // The buffer is free at this point, either empty from the start or just compressed, so the tail
  // goes to its beginning. The tail is shorter than a block, which guarantees pad room for its
  // 0x80 byte.
  if (left != 0) std::memcpy(block.data(), p, left);
}

// FIPS 180-4, Section 5.1.1 and 5.1.2: 0x80, zeros, and the message length in bits as a
// big-endian integer of 8 (SHA-256) or 16 (SHA-384) bytes filling the last block.
template <class Word, std::size_t BlockSize, void (*Compress)(std::array<Word, 8>&, const std::uint8_t*)>
void pad(std::array<Word, 8>& h, std::array<std::uint8_t, BlockSize>& block, std::uint64_t length) noexcept {
  constexpr std::size_t lengthBytes = 2 * sizeof(Word);
  std::size_t fill = static_cast<std::size_t>(length % BlockSize);
  block[fill++] = 0x80;
  // The length field no longer fits behind the marker, so this block is closed with zeros and
  // another one carries the length. For SHA-256, a 55-byte message gives fill 56 and stays in one
  // block; 56 bytes give fill 57 and need a second.
  if (fill > BlockSize - lengthBytes) {
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(fill), block.end(), std::uint8_t{0});
    Compress(h, block.data());
    fill = 0;
  }
  // For SHA-384 this also clears the upper half of the length field, which is then written below.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(fill), block.end() - 8, std::uint8_t{0});
  // Bytes become bits by a shift of 3, so 3 bytes are stored as 24. The three bits shifted out at
  // the top are what length >> 61 puts into the upper half for SHA-384.
  storeBe<std::uint64_t>(block.data() + BlockSize - 8, length << 3);
  if constexpr (lengthBytes == 16) storeBe<std::uint64_t>(block.data() + BlockSize - 16, length >> 61);
  Compress(h, block.data());
}

// FIPS 198-1, Section 4: HMAC(K, text) = H((K0 ^ opad) || H((K0 ^ ipad) || text)), with K0 the key
// hashed when longer than a block, then padded with zeros to a block.
template <class Hash>
class Hmac {
 public:
  // Once constructed, each hash has absorbed exactly one block of padded key and the key itself is
  // not kept. A copy of the object therefore starts ready keyed, which hkdf relies on.
  explicit Hmac(std::span<const std::uint8_t> key) noexcept {
    std::array<std::uint8_t, Hash::blockSize> k0{};
    // A key of exactly one block is used as it is; only a longer one is hashed. The
    // zero-initialised k0 supplies the padding in both cases.
    if (key.size() > Hash::blockSize) {
      Hash kh;
      kh.update(key);
      kh.finish(std::span<std::uint8_t, Hash::digestSize>(k0.data(), Hash::digestSize));
    } else {
      std::copy(key.begin(), key.end(), k0.begin());
    }
    for (auto& b : k0) b ^= 0x36;
    inner_.update(k0);
    // XOR with 0x36 ^ 0x5c = 0x6a removes the inner pad and applies the outer one in a single
    // pass.
    for (auto& b : k0) b ^= 0x36 ^ 0x5c;
    outer_.update(k0);
    ctWipeObject(k0);
  }
  void update(std::span<const std::uint8_t> data) noexcept { inner_.update(data); }
  // finish writes the tag; the object is spent afterwards.
  void finish(std::span<std::uint8_t, Hash::digestSize> out) noexcept {
    // out serves as scratch space: it first holds the inner digest, which outer_ absorbs before
    // the final tag overwrites it.
    inner_.finish(out);
    outer_.update(out);
    outer_.finish(out);
  }

 private:
  Hash inner_;
  Hash outer_;
};

// RFC 5869, Section 2.2 (extract) and 2.3 (expand).
template <class Hash>
bool hkdf(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info) noexcept {
  constexpr std::size_t n = Hash::digestSize;
  // The block counter is a single byte starting at 1, so at most 255 blocks exist: 8160 bytes with
  // SHA-256, 12240 with SHA-384.
  if (out.empty() || out.size() > 255 * n) {
    ctWipe(out.data(), out.size());
    return false;
  }
  // An empty salt and HashLen zero bytes give the same HMAC key.
  std::array<std::uint8_t, n> prk;
  {
    // The salt is the HMAC key and the input keying material is the message. The inner scope ends
    // the life of this state, and so wipes it, as soon as prk is ready.
    Hmac<Hash> extract(salt);
    extract.update(ikm);
    extract.finish(prk);
  }
  // Keyed once and copied for each output block, which saves compressing the two padded key blocks
  // again every time.
  const Hmac<Hash> keyed(prk);
  std::array<std::uint8_t, n> t;
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, info and the counter. For 42 bytes with SHA-256
  // the passes deliver 32 and 10 bytes. At the maximum length the counter wraps to 0 only after
  // the last pass, when done has already ended the loop.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Hmac<Hash> mac = keyed;
    // The first block has no predecessor, and t is still uninitialised then.
    if (counter > 1) mac.update(t);
    mac.update(info);
    mac.update(std::span<const std::uint8_t>(&counter, 1));
    mac.finish(t);
    const std::size_t take = std::min(n, out.size() - done);
    std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  // t still holds the last block, including the bytes beyond the requested length that were not
  // handed out.
  ctWipeObject(prk);
  ctWipeObject(t);
  return true;
}

}  // namespace

Sha256::Sha256() noexcept : h_(iv256) {}
// This runs for every copy as well, so the temporary hashes inside Hmac and hkdf are wiped too.
// length_ is left alone, as lengths are public.
Sha256::~Sha256() {
  ctWipeObject(h_);
  ctWipeObject(block_);
}
void Sha256::update(std::span<const std::uint8_t> data) noexcept {
  absorb<Word, blockSize, compress256>(h_, block_, length_, data);
}
// Padding changes h_ and block_ but not length_, so the object cannot be continued or finished a
// second time. To get a digest midway, finish a copy.
void Sha256::finish(std::span<std::uint8_t, digestSize> out) noexcept {
  pad<Word, blockSize, compress256>(h_, block_, length_);
  for (std::size_t i = 0; i < 8; ++i) storeBe(out.data() + 4 * i, h_[i]);
}

Sha384::Sha384() noexcept : h_(iv384) {}
Sha384::~Sha384() {
  ctWipeObject(h_);
  ctWipeObject(block_);
}
void Sha384::update(std::span<const std::uint8_t> data) noexcept {
  absorb<Word, blockSize, compress512>(h_, block_, length_, data);
}
// Same one-time rule as Sha256::finish. The last two state words are never output.
void Sha384::finish(std::span<std::uint8_t, digestSize> out) noexcept {
  pad<Word, blockSize, compress512>(h_, block_, length_);
  // FIPS 180-4, Section 6.5: the leftmost 384 bits.
  for (std::size_t i = 0; i < 6; ++i) storeBe(out.data() + 8 * i, h_[i]);
}

// The input is fully absorbed before the digest is written, so out may overlap in.
void sha256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> in) noexcept {
  Sha256 h;
  h.update(in);
  h.finish(out);
}

void sha384(std::span<std::uint8_t, 48> out, std::span<const std::uint8_t> in) noexcept {
  Sha384 h;
  h.update(in);
  h.finish(out);
}

// ikm comes before salt here, and both have the same type, so swapped arguments would compile and
// silently give a different key.
bool hkdfSha256(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm,
                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) noexcept {
  return hkdf<Sha256>(out, ikm, salt, info);
}

bool hkdfSha384(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm,
                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) noexcept {
  return hkdf<Sha384>(out, ikm, salt, info);
}

}  // namespace qorm2::crypto
