// Every subkey and cipher context holding key material is wiped before these
// functions return.
#include "platform/crypto/aead.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/crypto/backends.h"
#include "platform/crypto/compare.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qorm2 {
namespace {

using backends::openSslError;
using backends::sodiumReady;

using backends::LibCrypto;

constexpr int tagLength = static_cast<int>(aeadTagSize);

// EVP update calls take an int length; larger inputs go through in pieces.
constexpr std::size_t updatePiece = std::size_t{1} << 30;

// A null output pointer makes EVP_CipherUpdate treat the input as associated data. This has to run
// after key and nonce are set and before the first message byte; an empty aad makes no call and
// succeeds.
bool feedAad(const LibCrypto& lib, EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t at = 0; at < aad.size(); at += updatePiece) {
    // A 3 GiB input takes three calls of 2^30 bytes, and the cast cannot overflow because a piece
    // stays below the int limit of 2^31 - 1.
    int n = static_cast<int>(std::min(updatePiece, aad.size() - at));
    int outLen = 0;
    if (lib.EVP_CipherUpdate(ctx, nullptr, &outLen, aad.data() + at, n) != 1) return false;
  }
  return true;
}

bool transformInPlace(const LibCrypto& lib, EVP_CIPHER_CTX* ctx, MutableByteView data) {
  for (std::size_t at = 0; at < data.size(); at += updatePiece) {
    int n = static_cast<int>(std::min(updatePiece, data.size() - at));
    int outLen = 0;
    // The ciphers used here give out exactly as many bytes as they take in, so a different outLen
    // means the buffer was not fully transformed. The direction follows the init call that set up
    // the context.
    if (lib.EVP_CipherUpdate(ctx, data.data() + at, &outLen, data.data() + at, n) != 1 || outLen != n)
      return false;
  }
  return true;
}

// Owned holds an object of libcrypto's and frees it, which cleanses any key in
// it, on every path.
template <typename T, auto Free>
class Owned {
 public:
  Owned(const LibCrypto& lib, T* object) : lib_(lib), object_(object) {}
  // Free points to a member of LibCrypto, so the release goes through the loaded function table,
  // which must outlive this object. A null object from a failed allocation is accepted; callers
  // test get().
  ~Owned() {
    if (object_ != nullptr) (lib_.*Free)(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return object_; }

 private:
  const LibCrypto& lib_;
  T* object_;
};
using CipherCtx = Owned<EVP_CIPHER_CTX, &LibCrypto::EVP_CIPHER_CTX_free>;
using MacCtx = Owned<EVP_MAC_CTX, &LibCrypto::EVP_MAC_CTX_free>;

// aeadSeal runs a 12-byte-nonce AEAD (ChaCha20-Poly1305 or AES-256-GCM) in place.
Status aeadSeal(const EVP_CIPHER* (*cipherOf)(), const std::uint8_t* key, const std::uint8_t* nonce12,
                ByteView aad, MutableByteView data, std::span<std::uint8_t, aeadTagSize> tag) {
  auto loaded = backends::libCrypto();
  if (!loaded) return std::unexpected(loaded.error());
  const LibCrypto& lib = **loaded;
  const EVP_CIPHER* cipher = cipherOf();
  if (cipher == nullptr) return std::unexpected(openSslError("cipher unavailable"));
  CipherCtx ctx(lib, lib.EVP_CIPHER_CTX_new());
  if (ctx.get() == nullptr) return std::unexpected(openSslError("cipher context allocation failed"));
  int finalLen = 0;
  // The order is fixed: key and nonce, associated data, message, final, and only then the tag,
  // which does not exist before the final call. That call gets no output buffer because these
  // ciphers hold back no bytes.
  if (lib.EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce12, nullptr) != 1 ||
      !feedAad(lib, ctx.get(), aad) || !transformInPlace(lib, ctx.get(), data) ||
      lib.EVP_EncryptFinal_ex(ctx.get(), nullptr, &finalLen) != 1 ||
      lib.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tagLength, tag.data()) != 1) {
    // Half-encrypted data must not pass for anything: wipe it with the tag.
    zeroBytes(data);
    zeroBytes(tag);
    return std::unexpected(openSslError("encryption failed"));
  }
  return {};
}

// Gives one message for a wrong length, a wrong tag or a cipher failure, so the result does not
// tell them apart, and leaves data zeroed.
Status authenticationFailed(MutableByteView data) {
  zeroBytes(data);
  return fail("authentication failed");
}

Status authenticationFailed(const LibCrypto& lib, MutableByteView data) {
  // Empties this thread's libcrypto error queue, so entries from a refused message do not turn up
  // in a later, unrelated error.
  lib.ERR_clear_error();
  return authenticationFailed(data);
}

// aeadOpen decrypts in place, then checks the tag; on a mismatch the decrypted bytes are wiped.
// A library that cannot be loaded is reported as such, not as a failed authentication.
Status aeadOpen(const EVP_CIPHER* (*cipherOf)(), const std::uint8_t* key, const std::uint8_t* nonce12,
                ByteView aad, MutableByteView data, ByteView tag) {
  auto loaded = backends::libCrypto();
  if (!loaded) {
    zeroBytes(data);
    return std::unexpected(loaded.error());
  }
  const LibCrypto& lib = **loaded;
  const EVP_CIPHER* cipher = cipherOf();
  // The size test must come before the copy below, which writes tag.size() bytes into an array of
  // aeadTagSize.
  if (cipher == nullptr || tag.size() != aeadTagSize) return authenticationFailed(lib, data);
  CipherCtx ctx(lib, lib.EVP_CIPHER_CTX_new());
  if (ctx.get() == nullptr) return authenticationFailed(lib, data);
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, hence a writable copy of the caller's read-only
  // tag.
  std::uint8_t tagCopy[aeadTagSize];
  std::copy(tag.begin(), tag.end(), tagCopy);
  int finalLen = 0;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison. By then
  // data already holds unauthenticated plaintext, so a failure at this point must go through the
  // wipe.
  if (lib.EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce12, nullptr) != 1 ||
      !feedAad(lib, ctx.get(), aad) || !transformInPlace(lib, ctx.get(), data) ||
      lib.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tagLength, tagCopy) != 1 ||
      lib.EVP_DecryptFinal_ex(ctx.get(), nullptr, &finalLen) != 1) {
    return authenticationFailed(lib, data);
  }
  return {};
}

// xchachaSubkeyNonce derives the ChaCha20-Poly1305 key and 12-byte nonce for an
// XChaCha20 nonce: HChaCha20(key, nonce[0..16)) and 0x00000000 || nonce[16..24).
void xchachaSubkeyNonce(ByteView key, ByteView nonce, std::uint8_t subkey[32], std::uint8_t nonce12[12]) {
  // The null last argument selects the standard ChaCha constants. libsodium takes no lengths and
  // reads 16 nonce bytes and 32 key bytes, so callers check both sizes first.
  crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
  std::fill(nonce12, nonce12 + 4, std::uint8_t{0});
  // Copies up to the end of nonce: 24 bytes fill nonce12 from index 4 to 11 exactly, and a longer
  // nonce would run past it.
  std::copy(nonce.begin() + 16, nonce.end(), nonce12 + 4);
}

// ---- Opening a large ChaCha20-Poly1305 message in two halves ----
//
// The AEAD of RFC 8439 from its two parts: the Poly1305 key is the first 32 bytes
// of keystream block 0, the message is XORed with the keystream from block 1 on,
// and the MAC runs over the associated data and the ciphertext, each padded with
// zeros to 16 bytes, then both lengths as 64-bit little-endian numbers.

// The keystream is XORed in pieces of this size, each once the MAC has passed it.
constexpr std::size_t splitPiece = std::size_t{1} << 20;

// Keystream applies ChaCha20 from a given block on.
class Keystream {
 public:
  Keystream(const LibCrypto& lib, const std::uint8_t key[32], const std::uint8_t nonce12[12],
            std::uint32_t block)
      : lib_(lib), ctx_(lib, lib.EVP_CIPHER_CTX_new()) {
    // OpenSSL's raw ChaCha20 takes a 16-byte IV: the block counter in little-endian, then the
    // nonce. Block 1 gives 01 00 00 00 followed by the 12 nonce bytes.
    std::uint8_t iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(block >> (8 * i));
    std::copy(nonce12, nonce12 + 12, iv + 4);
    const EVP_CIPHER* cipher = backends::chachaCipher();
    // A constructor has no status to return, so a failed setup is kept in ok_ and makes the first
    // apply() fail.
    ok_ = cipher != nullptr && ctx_.get() != nullptr &&
          lib.EVP_EncryptInit_ex2(ctx_.get(), cipher, key, iv, nullptr) == 1;
  }
  // Each call continues the keystream where the previous one stopped, so pieces must come in
  // message order. After a failure ok_ stays false and later calls do nothing.
  [[nodiscard]] bool apply(MutableByteView data) {
    return ok_ && (ok_ = transformInPlace(lib_, ctx_.get(), data));
  }

 private:
  const LibCrypto& lib_;
  CipherCtx ctx_;
  bool ok_ = false;
};

bool macUpdate(const LibCrypto& lib, EVP_MAC_CTX* ctx, ByteView data) {
  // Empty input succeeds without a call, which keeps the null pointer of an empty view out of
  // libcrypto.
  return data.empty() || lib.EVP_MAC_update(ctx, data.data(), data.size()) == 1;
}

// Adds zeros up to the next multiple of 16: length 20 gives (16 - 4) % 16 = 12, while length 32
// gives 16 % 16 = 0, so a full block gets no padding.
bool macPadding(const LibCrypto& lib, EVP_MAC_CTX* ctx, std::size_t length) {
  static constexpr std::uint8_t zeros[16] = {};
  return macUpdate(lib, ctx, ByteView(zeros).first((16 - length % 16) % 16));
}

void putLittleEndian64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// MacProgress tells the keystream thread how far the MAC has read the ciphertext.
class MacProgress {
 public:
  // To be called once the MAC is done with the bytes below at, since the other thread may
  // overwrite them as soon as it sees the new value. Notifying after the lock is released lets the
  // woken thread take the mutex at once.
  void reached(std::size_t at) {
    {
      std::lock_guard lock(mutex_);
      at_ = at;
    }
    changed_.notify_one();
  }
  // Releases a waiter whose bytes will now never be reached; without it the join in openInTwo
  // would not return.
  void failed() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    changed_.notify_one();
  }
  // waitFor returns once the MAC has read up to end (true) or has failed (false).
  bool waitFor(std::size_t end) {
    std::unique_lock lock(mutex_);
    // The predicate is tested under the lock before sleeping and after each wake-up, so progress
    // reported before the wait began is not missed and a spurious wake-up does no harm.
    changed_.wait(lock, [&] { return failed_ || at_ >= end; });
    return !failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// openInTwo opens data with a 12-byte-nonce ChaCha20-Poly1305, the MAC on this
// thread and the keystream over the first three quarters on another, behind it.
Status openInTwo(const LibCrypto& lib, const std::uint8_t key[32], const std::uint8_t nonce12[12],
                 ByteView aad, MutableByteView data, ByteView tag) {
  // Block 0 gives the MAC key; the message starts at block 1.
  EVP_MAC* poly1305 = backends::poly1305Mac();
  MacCtx mac(lib, poly1305 != nullptr ? lib.EVP_MAC_CTX_new(poly1305) : nullptr);
  {
    // XORing the keystream into zeros yields the keystream itself; the first 32 of these 64 bytes
    // key Poly1305 and the rest go unused.
    std::uint8_t block[64] = {};
    Keystream first(lib, key, nonce12, 0);
    const bool keyed =
        first.apply(block) && mac.get() != nullptr && lib.EVP_MAC_init(mac.get(), block, 32, nullptr) == 1;
    // Wiped before the result is looked at, so the MAC key leaves the stack on both paths.
    zeroBytes(block);
    if (!keyed) return authenticationFailed(lib, data);
  }

  // The other thread's part ends on a block boundary, so this thread's starts on one.
  const std::size_t theirs = data.size() / 4 * 3 / 64 * 64;
  // This and the next two locals are reached by reference from the other thread, so it must be
  // joined before they go out of scope.
  MacProgress macked;
  bool theirsFailed = false;  // read only after the other thread has ended
  auto applyTheirs = [&] {
    Keystream stream(lib, key, nonce12, 1);
    for (std::size_t at = 0; at < theirs; at += splitPiece) {
      const std::size_t end = std::min(theirs, at + splitPiece);
      // The XOR replaces ciphertext with plaintext in the shared buffer, so a piece may be touched
      // only once the MAC is past its end. With 1 MiB pieces, the one at offset 2 MiB waits for 3
      // MiB, or for theirs if that comes first.
      if (!macked.waitFor(end)) return;
      if (!stream.apply(data.subspan(at, end - at))) {
        // The error queue is per thread, so the clearing done later on the calling thread would
        // not reach entries made here.
        lib.ERR_clear_error();
        theirsFailed = true;
        return;
      }
    }
  };
  std::thread other;
  try {
    other = std::thread(applyTheirs);
  } catch (const std::system_error&) {
    // Then this thread applies that part too, after the MAC.
  }

  bool ok = macUpdate(lib, mac.get(), aad) && macPadding(lib, mac.get(), aad.size());
  for (std::size_t at = 0; ok && at < data.size(); at += splitPiece) {
    const std::size_t n = std::min(splitPiece, data.size() - at);
    ok = macUpdate(lib, mac.get(), data.subspan(at, n));
    macked.reached(at + n);
  }
  // The tag covers both lengths, so bytes cannot be shifted between associated data and message
  // without changing it.
  std::uint8_t lengths[16];
  putLittleEndian64(lengths, aad.size());
  putLittleEndian64(lengths + 8, data.size());
  std::uint8_t computed[aeadTagSize] = {};
  std::size_t computedLength = 0;
  ok = ok && macPadding(lib, mac.get(), data.size()) && macUpdate(lib, mac.get(), lengths) &&
       lib.EVP_MAC_final(mac.get(), computed, &computedLength, sizeof computed) == 1 &&
       computedLength == aeadTagSize;
  if (!ok) {
    macked.failed();
  } else {
    // This thread takes the last quarter, which the MAC has finished reading. For 1,000,000 bytes
    // theirs is 749,952, or 11,718 blocks, so the counter starts at 11,719 and 250,048 bytes are
    // left here.
    Keystream rest(lib, key, nonce12, static_cast<std::uint32_t>(1 + theirs / 64));
    ok = rest.apply(data.subspan(theirs));
  }
  // The join comes before theirsFailed is read and before a failure wipes data, so the other
  // thread can no longer be writing to either.
  if (other.joinable()) {
    other.join();
  } else if (ok) {
    // No thread was started. The MAC has already reported the whole message, so the waits inside
    // applyTheirs return at once.
    applyTheirs();
  }
  ok = ok && !theirsFailed && ctEqual(ByteView(computed), tag);
  zeroBytes(computed);
  if (!ok) return authenticationFailed(lib, data);
  return {};
}

}  // namespace

Status xchacha20poly1305Seal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                             std::span<std::uint8_t, aeadTagSize> tag) {
  if (key.size() != xchachaKeySize) return fail("xchacha20poly1305: key must be 32 bytes");
  if (nonce.size() != xchachaNonceSize) return fail("xchacha20poly1305: nonce must be 24 bytes");
  if (!sodiumReady()) return fail("libsodium initialisation failed");
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  xchachaSubkeyNonce(key, nonce, subkey, nonce12);
  Status status = aeadSeal(backends::chachaPolyCipher, subkey, nonce12, aad, data, tag);
  // Runs on success and failure alike, because the subkey alone is enough to decrypt this message.
  zeroBytes(subkey);
  return status;
}

Status xchacha20poly1305Open(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  // Wrong lengths get the same answer as a bad tag, with data wiped, while the seal side names the
  // wrong parameter.
  if (key.size() != xchachaKeySize || nonce.size() != xchachaNonceSize || !sodiumReady()) {
    return authenticationFailed(data);
  }
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  xchachaSubkeyNonce(key, nonce, subkey, nonce12);
  Status status = aeadOpen(backends::chachaPolyCipher, subkey, nonce12, aad, data, tag);
  zeroBytes(subkey);
  return status;
}

Status xchacha20poly1305OpenSplit(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                                  ByteView tag, std::size_t splitFrom) {
  // Block counters are 32 bits: 2^32 - 1 blocks of 64 bytes after block 0.
  constexpr std::uint64_t longestMessage = (std::uint64_t{1} << 38) - 64;
  // The limit is (2^32 - 1) * 64 = 274,877,906,880 bytes; past it the 32-bit counter would wrap
  // and repeat keystream. Longer messages, like those shorter than splitFrom, go to the one-pass
  // function instead.
  if (data.size() < splitFrom || data.size() > longestMessage)
    return xchacha20poly1305Open(key, nonce, aad, data, tag);
  // openInTwo does not check the tag's length itself, so it is checked here with the others.
  if (key.size() != xchachaKeySize || nonce.size() != xchachaNonceSize || tag.size() != aeadTagSize ||
      !sodiumReady()) {
    return authenticationFailed(data);
  }
  auto loaded = backends::libCrypto();
  if (!loaded) {
    zeroBytes(data);
    return std::unexpected(loaded.error());
  }
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  xchachaSubkeyNonce(key, nonce, subkey, nonce12);
  Status status = openInTwo(**loaded, subkey, nonce12, aad, data, tag);
  zeroBytes(subkey);
  return status;
}

// Owns the cipher context between calls. spent is set by finish() and by a failed update(); after
// that the sealer takes no more data and gives out no tag.
struct AeadSealer::State {
  const LibCrypto& lib;
  EVP_CIPHER_CTX* ctx;
  bool spent = false;
  ~State() { lib.EVP_CIPHER_CTX_free(ctx); }
};

AeadSealer::AeadSealer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// The move members and the destructor are defined here because std::unique_ptr needs the complete
// State type to delete it.
AeadSealer::AeadSealer(AeadSealer&&) noexcept = default;
AeadSealer& AeadSealer::operator=(AeadSealer&&) noexcept = default;
AeadSealer::~AeadSealer() = default;

Status AeadSealer::update(MutableByteView piece) {
  if (!state_ || state_->spent) return fail("encryption failed: sealer already finished");
  if (!transformInPlace(state_->lib, state_->ctx, piece)) {
    // The stream cannot be continued after a failed piece, so the sealer is closed, and the piece,
    // which may be half encrypted, is wiped.
    state_->spent = true;
    zeroBytes(piece);
    return std::unexpected(openSslError("encryption failed"));
  }
  return {};
}

Status AeadSealer::finish(std::span<std::uint8_t, aeadTagSize> tag) {
  if (!state_ || state_->spent) return fail("encryption failed: sealer already finished");
  // Set before the library calls, so a finish that fails cannot be tried again.
  state_->spent = true;
  int finalLen = 0;
  if (state_->lib.EVP_EncryptFinal_ex(state_->ctx, nullptr, &finalLen) != 1 ||
      state_->lib.EVP_CIPHER_CTX_ctrl(state_->ctx, EVP_CTRL_AEAD_GET_TAG, tagLength, tag.data()) != 1) {
    zeroBytes(tag);
    return std::unexpected(openSslError("encryption failed"));
  }
  return {};
}

// Sets up key, nonce and associated data; the returned sealer then takes update() calls in message
// order and one finish(). Lengths are checked before a key byte is read.
Result<AeadSealer> beginAeadSeal(AeadSealer::Cipher which, ByteView key, ByteView nonce, ByteView aad) {
  const bool xchacha = which == AeadSealer::Cipher::XChaCha20Poly1305;
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  const std::uint8_t* useKey = key.data();
  const std::uint8_t* useNonce = nonce.data();
  if (xchacha) {
    if (key.size() != xchachaKeySize) return fail("xchacha20poly1305: key must be 32 bytes");
    if (nonce.size() != xchachaNonceSize) return fail("xchacha20poly1305: nonce must be 24 bytes");
    if (!sodiumReady()) return fail("libsodium initialisation failed");
    xchachaSubkeyNonce(key, nonce, subkey, nonce12);
    useKey = subkey;
    useNonce = nonce12;
  } else {
    if (key.size() != aesGcmKeySize) return fail("aes-256-gcm: key must be 32 bytes");
    if (nonce.size() != aesGcmNonceSize) return fail("aes-256-gcm: nonce must be 12 bytes");
  }
  // The lambda gathers the early returns, so the wipe of subkey after it runs for each of them.
  auto result = [&]() -> Result<AeadSealer> {
    auto loaded = backends::libCrypto();
    if (!loaded) return std::unexpected(loaded.error());
    const LibCrypto& lib = **loaded;
    const EVP_CIPHER* cipher = xchacha ? backends::chachaPolyCipher() : backends::aesGcmCipher();
    if (cipher == nullptr) return std::unexpected(openSslError("cipher unavailable"));
    auto state = std::make_unique<AeadSealer::State>(lib, lib.EVP_CIPHER_CTX_new());
    if (state->ctx == nullptr) return std::unexpected(openSslError("cipher context allocation failed"));
    // The init call puts the key into the context, so neither subkey nor the caller's key has to
    // outlive this function.
    if (lib.EVP_EncryptInit_ex2(state->ctx, cipher, useKey, useNonce, nullptr) != 1 ||
        !feedAad(lib, state->ctx, aad)) {
      return std::unexpected(openSslError("encryption failed"));
    }
    return AeadSealer(std::move(state));
  }();
  zeroBytes(subkey);
  return result;
}

// At most one of gcm and mac holds a context, chosen by xchacha. GCM decrypts and authenticates in
// one pass; the XChaCha20 side keeps its MAC apart from the keystream, so that decryptAt() can
// handle pieces separately.
struct AeadOpener::State {
  const LibCrypto& lib;
  bool xchacha;
  std::uint8_t key[32] = {};      // the ChaCha20 subkey (XChaCha20 only)
  std::uint8_t nonce12[12] = {};  // its nonce
  CipherCtx gcm;                  // AES-256-GCM: the whole opening
  MacCtx mac;                     // XChaCha20: Poly1305 over the ciphertext
  std::uint64_t aadLength = 0;
  std::uint64_t absorbed = 0;
  // Records an absorb() that went wrong and makes finish() refuse, whereas spent is set by
  // finish() itself, whatever the outcome.
  bool failed = false;
  bool spent = false;
  State(const LibCrypto& l, bool x)
      : lib(l),
        xchacha(x),
        gcm(l, x ? nullptr : l.EVP_CIPHER_CTX_new()),
        mac(l,
            x && backends::poly1305Mac() != nullptr ? l.EVP_MAC_CTX_new(backends::poly1305Mac()) : nullptr) {}
  ~State() {
    zeroBytes(key);
    zeroBytes(nonce12);
  }
};

AeadOpener::AeadOpener(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
AeadOpener::AeadOpener(AeadOpener&&) noexcept = default;
AeadOpener& AeadOpener::operator=(AeadOpener&&) noexcept = default;
AeadOpener::~AeadOpener() = default;

// Takes the ciphertext in order from the start. For AES-256-GCM the piece becomes plaintext here;
// for XChaCha20 it is only read, and decryptAt() decrypts it later. Either way the plaintext is
// unauthenticated until finish() succeeds.
Status AeadOpener::absorb(MutableByteView piece) {
  State& st = *state_;
  if (st.spent || st.failed) return fail("authentication failed");
  const bool ok =
      st.xchacha ? macUpdate(st.lib, st.mac.get(), piece) : transformInPlace(st.lib, st.gcm.get(), piece);
  st.absorbed += piece.size();
  if (!ok) {
    st.lib.ERR_clear_error();
    st.failed = true;
    return fail("authentication failed");
  }
  return {};
}

// Must run on a piece only after absorb() has read it, because it overwrites the ciphertext the
// MAC needs. It builds its own Keystream from offset and leaves the state unchanged, so pieces may
// be decrypted out of order: offset 1,048,576 starts at block 16,385.
Status AeadOpener::decryptAt(std::uint64_t offset, MutableByteView piece) const {
  const State& st = *state_;
  if (!st.xchacha || piece.empty()) return {};
  // Block 0 keyed the MAC; the message starts at block 1, and counters are 32 bits.
  const std::uint64_t block = 1 + offset / 64;
  // A fresh keystream can only start on a block boundary. The sum is one past the last block used,
  // so 2^32 itself is still allowed; a 100-byte piece counts as (100 + 63) / 64 = 2 blocks.
  if (offset % 64 != 0 || block + (piece.size() + 63) / 64 > (std::uint64_t{1} << 32))
    return fail("authentication failed");
  Keystream stream(st.lib, st.key, st.nonce12, static_cast<std::uint32_t>(block));
  if (!stream.apply(piece)) {
    st.lib.ERR_clear_error();
    return fail("authentication failed");
  }
  return {};
}

Status AeadOpener::finish(ByteView tag) {
  State& st = *state_;
  if (st.spent) return fail("authentication failed");
  // Set first, so a second tag cannot be tried against the same state.
  st.spent = true;
  bool ok = !st.failed && tag.size() == aeadTagSize;
  if (ok && st.xchacha) {
    std::uint8_t lengths[16];
    putLittleEndian64(lengths, st.aadLength);
    putLittleEndian64(lengths + 8, st.absorbed);
    std::uint8_t computed[aeadTagSize] = {};
    std::size_t computedLength = 0;
    // Padding depends only on the remainder, and reducing first keeps the cast lossless where
    // size_t has 32 bits. With 1,000,003 bytes absorbed the remainder is 3 and 13 zeros follow.
    ok = macPadding(st.lib, st.mac.get(), static_cast<std::size_t>(st.absorbed % 16)) &&
         macUpdate(st.lib, st.mac.get(), lengths) &&
         st.lib.EVP_MAC_final(st.mac.get(), computed, &computedLength, sizeof computed) == 1 &&
         computedLength == aeadTagSize && ctEqual(ByteView(computed), tag);
    zeroBytes(computed);
  } else if (ok) {
    std::uint8_t tagCopy[aeadTagSize];
    std::copy(tag.begin(), tag.end(), tagCopy);
    int finalLen = 0;
    ok = st.lib.EVP_CIPHER_CTX_ctrl(st.gcm.get(), EVP_CTRL_AEAD_SET_TAG, tagLength, tagCopy) == 1 &&
         st.lib.EVP_DecryptFinal_ex(st.gcm.get(), nullptr, &finalLen) == 1;
  }
  // The decrypted pieces are in the caller's buffers, out of reach here, so on this error the
  // caller has to discard them.
  if (!ok) {
    st.lib.ERR_clear_error();
    return fail("authentication failed");
  }
  return {};
}

Result<AeadOpener> beginAeadOpen(AeadSealer::Cipher which, ByteView key, ByteView nonce, ByteView aad) {
  const bool xchacha = which == AeadSealer::Cipher::XChaCha20Poly1305;
  if (xchacha ? key.size() != xchachaKeySize || nonce.size() != xchachaNonceSize || !sodiumReady()
              : key.size() != aesGcmKeySize || nonce.size() != aesGcmNonceSize) {
    return fail("authentication failed");
  }
  auto loaded = backends::libCrypto();
  if (!loaded) return std::unexpected(loaded.error());
  const LibCrypto& lib = **loaded;
  auto state = std::make_unique<AeadOpener::State>(lib, xchacha);
  state->aadLength = aad.size();
  bool ok = false;
  if (xchacha) {
    // Kept in the state because decryptAt() starts a new keystream from this pair for each piece.
    xchachaSubkeyNonce(key, nonce, state->key, state->nonce12);
    std::uint8_t block[64] = {};
    Keystream first(lib, state->key, state->nonce12, 0);
    // Associated data and its padding go into the MAC now, so absorb() can start directly with
    // ciphertext.
    ok = first.apply(block) && state->mac.get() != nullptr &&
         lib.EVP_MAC_init(state->mac.get(), block, 32, nullptr) == 1 &&
         macUpdate(lib, state->mac.get(), aad) && macPadding(lib, state->mac.get(), aad.size());
    zeroBytes(block);
  } else {
    const EVP_CIPHER* cipher = backends::aesGcmCipher();
    ok = cipher != nullptr && state->gcm.get() != nullptr &&
         lib.EVP_DecryptInit_ex2(state->gcm.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
         feedAad(lib, state->gcm.get(), aad);
  }
  if (!ok) {
    lib.ERR_clear_error();
    return fail("authentication failed");
  }
  return AeadOpener(std::move(state));
}

Status aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, MutableByteView data,
                     std::span<std::uint8_t, aeadTagSize> tag) {
  if (key.size() != aesGcmKeySize) return fail("aes-256-gcm: key must be 32 bytes");
  if (nonce.size() != aesGcmNonceSize) return fail("aes-256-gcm: nonce must be 12 bytes");
  // GCM requires that a nonce is not used twice under one key. Nothing here keeps track of nonces,
  // so that rule rests with the caller.
  return aeadSeal(backends::aesGcmCipher, key.data(), nonce.data(), aad, data, tag);
}

Status aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  if (key.size() != aesGcmKeySize || nonce.size() != aesGcmNonceSize) return authenticationFailed(data);
  return aeadOpen(backends::aesGcmCipher, key.data(), nonce.data(), aad, data, tag);
}

Status cipherLibraryReady() {
  auto loaded = backends::libCrypto();
  // Only loading is tested; no cipher is fetched.
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

void hchacha20(std::span<std::uint8_t, 32> out, ByteView key32, ByteView nonce16) {
  // There is no status to return, so a wrong length or a libsodium failure leaves the output
  // zeroed.
  if (key32.size() != 32 || nonce16.size() != 16 || !sodiumReady()) {
    zeroBytes(out);
    return;
  }
  crypto_core_hchacha20(out.data(), nonce16.data(), key32.data(), nullptr);
}

namespace {

// aesHardwareName says which AES code path OpenSSL's x86 dispatch picks: it uses
// AES-NI when CPUID reports it unless OPENSSL_ia32cap masks it off, and from 3.1
// on an AVX-512 VAES + VPCLMULQDQ path for GCM.
std::string aesHardwareName([[maybe_unused]] const LibCrypto& lib) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return "software AES";
  // ECX goes into the upper half, so its AES-NI flag, bit 25, becomes bit 57 of cap.
  std::uint64_t cap = (static_cast<std::uint64_t>(ecx) << 32) | edx;
  if (const char* env = std::getenv("OPENSSL_ia32cap"); env != nullptr && *env != '\0') {
    // The same rule OpenSSL applies to the first word: "~mask" clears bits, a plain value replaces them.
    if (env[0] == '~') {
      // Base 0 accepts hexadecimal with 0x. For example, ~0x200000000000000 clears just bit 57,
      // and the answer becomes software AES. Parsing stops at a colon, so only the first word
      // counts.
      cap &= ~std::strtoull(env + 1, nullptr, 0);
    } else {
      cap = std::strtoull(env, nullptr, 0);
    }
  }
  const bool aesni = ((cap >> 57) & 1) != 0;
  if (!aesni) return "software AES";
  std::string name = "AES-NI";
  unsigned eax7 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
  // Leaf 7 must report AVX512F (EBX bit 16), VAES (ECX bit 9) and VPCLMULQDQ (ECX bit 10)
  // together.
  const bool vaesCpu = __get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7) != 0 && ((ebx7 >> 16) & 1) != 0 &&
                       ((ecx7 >> 9) & 1) != 0 && ((ecx7 >> 10) & 1) != 0;
  if (vaesCpu && lib.OpenSSL_version_num() >= 0x30100000UL) name += ", VAES-AVX512";
  return name;
#else
  return "hardware support unknown";
#endif
}

}  // namespace

Result<std::string> aesImplementationName() {
  auto loaded = backends::libCrypto();
  if (!loaded) return std::unexpected(loaded.error());
  const LibCrypto& lib = **loaded;
  const EVP_CIPHER* cipher = backends::aesGcmCipher();
  if (cipher == nullptr) return std::unexpected(openSslError("AES-256-GCM unavailable"));
  // The get0 calls lend pointers that are not freed here; the text is copied into the returned
  // string.
  const OSSL_PROVIDER* provider = lib.EVP_CIPHER_get0_provider(cipher);
  const char* providerName = provider != nullptr ? lib.OSSL_PROVIDER_get0_name(provider) : "unknown";
  return std::string("OpenSSL ") + lib.OpenSSL_version(OPENSSL_VERSION_STRING) + " (provider " +
         providerName + ", " + aesHardwareName(lib) + ")";
}

}  // namespace qorm2
