// The sealed container: an inner JSON record, length-prefixed and padded to a
// bucket, encrypted whole under an HKDF subkey of the master key.
//
// Sealing writes the inner JSON straight into the framed payload, encrypts it in
// place and base64-encodes the AEAD output straight into the container text, so
// the file's bytes exist in three forms at most (plaintext, payload, text).
// Opening decodes the ciphertext from a view into the text, decrypts it in place
// and decodes "data_b64" from a view into the payload.
#include "container/container.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "container/mime_sniff.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/compare.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/random.h"
#include "platform/json/record.h"
#include "platform/memory.h"
#include "platform/os/clock.h"
#include "platform/overlap.h"
#include "platform/text/base64.h"
#include "platform/text/escape.h"

namespace qorm2 {

namespace {

constexpr std::size_t saltSize = 16;
constexpr std::uint64_t maxInnerLength = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view authFailedMessage =
    "authentication failed: invalid key, passphrase, or tampered ciphertext";

// One cipher mode: its names, labels and primitives.
struct Mode {
  std::string_view cipher;
  std::string_view kdf;
  std::string_view passphraseKdf;
  std::string_view aadPrefix;
  std::string_view headerMessage;
  std::size_t nonceSize;
  AeadSealer::Cipher sealCipher;
  Result<SecretBytes> (*deriveSubkey)(ByteView, ByteView);
  Status (*open)(ByteView, ByteView, ByteView, MutableByteView, ByteView);
};

// A container's one large message is opened with the spare core's help.
Status openXChaChaSplit(ByteView key, ByteView nonce, ByteView aad, MutableByteView data, ByteView tag) {
  return xchacha20poly1305OpenSplit(key, nonce, aad, data, tag, aeadSplitFrom);
}

const Mode xchachaMode{"XChaCha20-Poly1305-IETF",
                       "HKDF-SHA256",
                       "ARGON2ID13+HKDF-SHA256",
                       "QORM2|v2|xchacha20poly1305|",
                       "invalid QORM2 header or nonce",
                       xchachaNonceSize,
                       AeadSealer::Cipher::XChaCha20Poly1305,
                       deriveQorm2Subkey,
                       openXChaChaSplit};

const Mode fipsMode{"AES-256-GCM-FIPS",
                    "HKDF-SHA384",
                    "ARGON2ID13+HKDF-SHA384",
                    "QORM2|v2|aes256gcm-fips|",
                    "invalid QORM2-FIPS header or nonce",
                    aesGcmNonceSize,
                    AeadSealer::Cipher::Aes256Gcm,
                    deriveQorm2FipsSubkey,
                    aes256gcmOpen};

// paddedTotal is the smallest multiple of the bucket that holds the 4-byte
// prefix and the inner text, or an error when it cannot be held in memory.
Result<std::uint64_t> paddedTotal(std::uint64_t innerLength, std::int64_t padBucket) {
  const std::uint64_t bucket = padBucket < 256 ? 256 : static_cast<std::uint64_t>(padBucket);
  const std::uint64_t framed = innerLength + 4;
  const std::uint64_t buckets = framed / bucket + (framed % bucket != 0);
  const std::uint64_t limit = physicalMemoryBytes();
  if (buckets > std::numeric_limits<std::uint64_t>::max() / bucket ||
      (limit != 0 && buckets * bucket > limit)) {
    return fail(
        fmt::format("padding bucket {} too large: the padded payload does not fit in memory", padBucket));
  }
  return buckets * bucket;
}

void writeContainer(std::string& out, const Qorm2Container& c, int indent, const ByteView* ciphertext) {
  json::Writer w(out, indent);
  w.beginObject();
  w.key("format");
  w.string(c.Format);
  w.key("version");
  w.integer(c.Version);
  w.key("cipher");
  w.string(c.Cipher);
  w.key("kdf");
  w.string(c.KDF);
  if (!c.KDFAlg.empty()) {
    w.key("kdf_alg");
    w.string(c.KDFAlg);
  }
  if (!c.KDFSaltB64.empty()) {
    w.key("kdf_salt_b64");
    w.string(c.KDFSaltB64);
  }
  if (c.KDFOpsLimit != 0) {
    w.key("kdf_opslimit");
    w.uinteger(c.KDFOpsLimit);
  }
  if (c.KDFMemLimit != 0) {
    w.key("kdf_memlimit");
    w.uinteger(c.KDFMemLimit);
  }
  w.key("salt_b64");
  w.string(c.SaltB64);
  w.key("nonce_b64");
  w.string(c.NonceB64);
  w.key("aad");
  w.string(c.AAD);
  w.key("padded_bytes");
  w.integer(c.PaddedBytes);
  w.key("ciphertext_b64");
  if (ciphertext != nullptr) {
    w.base64(*ciphertext);
  } else {
    w.string(c.CiphertextB64);
  }
  w.endObject();
}

}  // namespace

void writeQorm2Meta(json::Writer& w, const Qorm2Meta& meta) {
  w.beginObject();
  w.key("filename");
  w.string(meta.Filename);
  w.key("mime");
  w.string(meta.Mime);
  w.key("orig_size");
  w.integer(meta.OrigSize);
  w.key("ts");
  w.integer(meta.TS);
  w.endObject();
}

Status readQorm2Meta(const json::Value& value, Qorm2Meta& meta) {
  const std::array<json::Field, 4> fields{{
      {"filename", &meta.Filename},
      {"mime", &meta.Mime},
      {"orig_size", &meta.OrigSize},
      {"ts", &meta.TS},
  }};
  return json::readObject(value, fields, "Qorm2Meta");
}

Status parseQorm2Container(std::string_view text, json::Document& document, Qorm2Container& c) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  document = std::move(*parsed);
  return readQorm2Container(document.root(), c);
}

Status readQorm2Container(const json::Value& value, Qorm2Container& c) {
  const std::array<json::Field, 13> fields{{
      {"format", &c.Format},
      {"version", &c.Version},
      {"cipher", &c.Cipher},
      {"kdf", &c.KDF},
      {"kdf_alg", &c.KDFAlg},
      {"kdf_salt_b64", &c.KDFSaltB64},
      {"kdf_opslimit", &c.KDFOpsLimit},
      {"kdf_memlimit", &c.KDFMemLimit},
      {"salt_b64", &c.SaltB64},
      {"nonce_b64", &c.NonceB64},
      {"aad", &c.AAD},
      {"padded_bytes", &c.PaddedBytes},
      {"ciphertext_b64", &c.CiphertextB64},
  }};
  return json::readObject(value, fields, "Qorm2Container");
}

std::string writeQorm2Container(const Qorm2Container& container, int indent) {
  std::string out;
  writeContainer(out, container, indent, nullptr);
  return out;
}

Result<SecretBytes> deriveQorm2Subkey(ByteView masterKey, ByteView salt) {
  return hkdfSha256(masterKey, salt, asBytes("QORM2-CONTAINER-V2"), 32);
}

Result<SecretBytes> deriveQorm2FipsSubkey(ByteView masterKey, ByteView salt) {
  return hkdfSha384(masterKey, salt, asBytes("QORM2-FIPS-AES256GCM-V2"), 32);
}

// ---- Sealing ------------------------------------------------------------------

namespace {

// The parts of the payload around the file's bytes are sealed in pieces of at
// most this size.
constexpr std::size_t payloadPiece = 3 * 256 * 1024;
// The file is read in pieces of a whole number of base64 groups.
constexpr std::size_t readPiece = 3 * 256 * 1024;
// From this size on the file's pieces go through the seal on two threads (see write()).
constexpr std::uint64_t inTurnsFrom = std::uint64_t{4} << 20;
constexpr std::string_view innerTail = "\"}";
constexpr std::string_view ciphertextMarker = "@";

}  // namespace

struct PreparedSeal::State {
  std::uint64_t size = 0;
  std::string innerHead;  // {"meta":{...},"data_b64":"
  SecretBytes padding;
  std::uint64_t paddedTotal = 0;
  std::optional<AeadSealer> sealer;
  std::string before;
  std::string after;
  bool written = false;
  ~State() { wipeText(innerHead); }
};

PreparedSeal::PreparedSeal(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PreparedSeal::PreparedSeal(PreparedSeal&&) noexcept = default;
PreparedSeal& PreparedSeal::operator=(PreparedSeal&&) noexcept = default;
PreparedSeal::~PreparedSeal() = default;

const std::string& PreparedSeal::before() const noexcept { return state_->before; }
const std::string& PreparedSeal::after() const noexcept { return state_->after; }
void PreparedSeal::reframe(std::string before, std::string after) {
  state_->before = std::move(before);
  state_->after = std::move(after);
}
std::uint64_t PreparedSeal::textSize() const noexcept {
  return state_->before.size() + base64EncodedSize(state_->paddedTotal + aeadTagSize) + state_->after.size();
}

Result<PreparedSeal> prepareQorm2Seal(std::uint64_t size, ByteView head, ByteView masterKey,
                                      const SealOptions& options, bool fips) {
  const Mode& mode = fips ? fipsMode : xchachaMode;
  auto state = std::make_unique<PreparedSeal::State>();
  state->size = size;

  // The inner record is {"meta":{...},"data_b64":"<base64>"}: everything but the
  // base64 text is small and known now; the file's bytes are encoded into the
  // payload as they are read.
  Qorm2Meta meta{std::string(options.Filename),
                 sniffMediaType(head.first(std::min(head.size(), sniffLength))),
                 static_cast<std::int64_t>(size), unixSeconds()};
  {
    json::Writer w(state->innerHead);
    w.beginObject();
    w.key("meta");
    writeQorm2Meta(w, meta);
    w.key("data_b64");
  }
  state->innerHead += '"';
  const std::uint64_t innerLength = state->innerHead.size() + base64EncodedSize(size) + innerTail.size();
  if (innerLength > maxInnerLength) {
    return fail(fmt::format(
        "file too large for a QORM2 container: inner record of {} bytes exceeds 4294967295", innerLength));
  }
  auto total = paddedTotal(innerLength, options.PadBucket);
  if (!total) return std::unexpected(total.error());
  state->paddedTotal = *total;

  // Random draws in the format's order: padding, salt, nonce.
  auto padding = SecretBytes::tryAllocate(*total - 4 - innerLength);
  if (!padding) return std::unexpected(padding.error());
  state->padding = std::move(*padding);
  if (auto s = randomFill(state->padding); !s) return std::unexpected(s.error());

  std::array<std::uint8_t, saltSize> salt{};
  if (auto s = randomFill(salt); !s) return std::unexpected(s.error());
  const std::string saltB64 = base64Encode(salt);
  auto subkey = mode.deriveSubkey(masterKey, salt);
  if (!subkey) return std::unexpected(subkey.error());
  std::array<std::uint8_t, xchachaNonceSize> nonceBuffer{};
  const std::span<std::uint8_t> nonce(nonceBuffer.data(), mode.nonceSize);
  if (auto s = randomFill(nonce); !s) return std::unexpected(s.error());
  const std::string aad = std::string(mode.aadPrefix) + saltB64;
  auto sealer = beginAeadSeal(mode.sealCipher, *subkey, nonce, asBytes(aad));
  if (!sealer) return std::unexpected(sealer.error());
  state->sealer.emplace(std::move(*sealer));

  const std::string nonceB64 = base64Encode(nonce);
  Qorm2Container c;
  c.Format = "QORM2";
  c.Version = qorm2Version;
  c.Cipher = mode.cipher;
  c.KDF = mode.kdf;
  if (const auto& record = options.Passphrase; record && !record->KDFAlg.empty()) {
    c.KDF = mode.passphraseKdf;
    c.KDFAlg = record->KDFAlg;
    c.KDFSaltB64 = record->KDFSaltB64;
    c.KDFOpsLimit = record->KDFOpsLimit;
    c.KDFMemLimit = record->KDFMemLimit;
  }
  c.SaltB64 = saltB64;
  c.NonceB64 = nonceB64;
  c.AAD = aad;
  c.PaddedBytes = static_cast<std::int64_t>(*total);
  c.CiphertextB64 = ciphertextMarker;
  // The record around the ciphertext, split where the ciphertext's text goes.
  const std::string framed = writeQorm2Container(c);
  const std::string quoted = "\"" + std::string(ciphertextMarker) + "\"";
  const std::size_t at = framed.rfind(quoted);
  state->before = framed.substr(0, at + 1);
  state->after = framed.substr(at + quoted.size() - 1);
  return PreparedSeal(std::move(state));
}

Status PreparedSeal::write(const SealSource& source, const TextSink& sink, const ProgressFn& progress) {
  State& st = *state_;
  if (st.written) return fail("seal already written");
  st.written = true;
  // The line counts the input's bytes, as every progress line does.
  std::uint64_t doneBytes = 0;
  auto report = [&](std::uint64_t more) {
    doneBytes += more;
    if (progress) progress(doneBytes, st.size);
  };

  // The payload is encrypted in order, a piece at a time, and the ciphertext
  // encoded in whole base64 groups: the last one or two bytes of a piece's
  // ciphertext are carried to the front of the next piece's.
  std::array<std::uint8_t, 2> carried{};
  std::size_t carriedSize = 0;
  // sealPiece encrypts data[0, n), whose two bytes before it are free for the
  // carried ones, and returns the ciphertext's whole groups from there on; with
  // last, the tag goes to data[n] on and the carried bytes go along.
  auto sealPiece = [&](std::uint8_t* data, std::size_t n, bool last) -> Result<ByteView> {
    if (auto s = st.sealer->update({data, n}); !s) return std::unexpected(s.error());
    std::uint8_t* from = data - carriedSize;
    std::memcpy(from, carried.data(), carriedSize);
    std::size_t total = carriedSize + n;
    if (last) {
      if (auto s = st.sealer->finish(std::span<std::uint8_t, aeadTagSize>(data + n, aeadTagSize)); !s) {
        return std::unexpected(s.error());
      }
      total += aeadTagSize;
    }
    carriedSize = last ? 0 : total % 3;
    std::memcpy(carried.data(), from + total - carriedSize, carriedSize);
    return ByteView(from, total - carriedSize);
  };

  // The small parts of the payload before and after the file's bytes are sealed
  // and written here, in the caller's thread.
  const std::size_t serialPiece =
      std::min(payloadPiece, std::max(4 + st.innerHead.size(), innerTail.size() + st.padding.size()));
  auto serial = SecretBytes::tryAllocate(2 + serialPiece + aeadTagSize);
  if (!serial) return std::unexpected(serial.error());
  std::string serialText(base64EncodedSize(serial->size()), '\0');
  auto sealSerial = [&](ByteView bytes, bool last) -> Status {
    do {
      const std::size_t take = std::min(bytes.size(), serialPiece);
      if (take != 0) std::memcpy(serial->data() + 2, bytes.data(), take);  // no padding: no bytes at all
      bytes = bytes.subspan(take);
      auto sealed = sealPiece(serial->data() + 2, take, last && bytes.empty());
      if (!sealed) return std::unexpected(sealed.error());
      base64EncodeTo(*sealed, serialText.data());
      const std::size_t n = base64EncodedSize(sealed->size());
      if (auto s = sink({serialText.data(), n}); !s) return s;
    } while (!bytes.empty());
    return {};
  };

  if (auto s = sink(st.before); !s) return s;
  std::array<std::uint8_t, 4> prefix{};
  putBigEndian32(prefix.data(), static_cast<std::uint32_t>(st.innerHead.size() + base64EncodedSize(st.size) +
                                                           innerTail.size()));
  if (auto s = sealSerial(prefix, false); !s) return s;
  if (auto s = sealSerial(asBytes(st.innerHead), false); !s) return s;

  // For a large file two workers take the file's pieces in turn, each a piece
  // through every step in buffers of its own: read it (in turn), encode it,
  // encrypt it (in turn), encode the ciphertext and write that (in turn).
  struct Worker {
    SecretBytes in;
    SecretBytes payload;  // two bytes for the carried ones, then the piece's base64
    std::string text;
    ByteView sealed;
  };
  const std::size_t inSize = static_cast<std::size_t>(std::min<std::uint64_t>(readPiece, st.size));
  std::array<Worker, 2> workers;
  for (Worker& w : workers) {
    auto in = SecretBytes::tryAllocate(inSize);
    if (!in) return std::unexpected(in.error());
    auto payload = SecretBytes::tryAllocate(2 + base64EncodedSize(inSize));
    if (!payload) return std::unexpected(payload.error());
    w.in = std::move(*in);
    w.payload = std::move(*payload);
    w.text.assign(base64EncodedSize(w.payload.size()), '\0');
    if (st.size < inTurnsFrom) break;
  }
  auto pieceSize = [&](std::uint64_t index) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(st.size - index * readPiece, inSize));
  };
  const std::array<PieceStep, 5> steps{{
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         if (auto s = source.Read({workers[w].in.data(), pieceSize(index)}); !s)
           return std::unexpected(s.error());
         return true;
       }},
      {false,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         base64EncodeTo({workers[w].in.data(), pieceSize(index)},
                        reinterpret_cast<char*>(workers[w].payload.data() + 2));
         return true;
       }},
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         auto sealed = sealPiece(workers[w].payload.data() + 2, base64EncodedSize(pieceSize(index)), false);
         if (!sealed) return std::unexpected(sealed.error());
         workers[w].sealed = *sealed;
         return true;
       }},
      {false,
       [&](std::size_t w, std::uint64_t) -> Result<bool> {
         base64EncodeTo(workers[w].sealed, workers[w].text.data());
         return true;
       }},
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         const std::size_t n = base64EncodedSize(workers[w].sealed.size());
         if (auto s = sink({workers[w].text.data(), n}); !s) return std::unexpected(s.error());
         report(pieceSize(index));
         return true;
       }},
  }};
  const std::uint64_t count = (st.size + readPiece - 1) / readPiece;
  if (auto s = runPiecesInTurns(count, steps, st.size >= inTurnsFrom); !s) return s;

  if (auto s = sealSerial(asBytes(innerTail), false); !s) return s;
  if (auto s = sealSerial(st.padding, true); !s) return s;
  if (auto s = sink(st.after); !s) return s;
  return {};
}

Result<std::string> sealQorm2Mode(ByteView plaintext, ByteView masterKey, const SealOptions& options,
                                  bool fips) {
  auto prepared = prepareQorm2Seal(plaintext.size(), plaintext, masterKey, options, fips);
  if (!prepared) return std::unexpected(prepared.error());
  std::string text;
  text.reserve(prepared->textSize());
  adviseHugePages(text.data(), text.capacity());
  std::size_t at = 0;
  const SealSource source{plaintext.size(), plaintext, [&](MutableByteView out) -> Status {
                            std::memcpy(out.data(), plaintext.data() + at, out.size());
                            at += out.size();
                            return {};
                          }};
  auto status = prepared->write(source, [&](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return text;
}

Result<std::string> sealQorm2(ByteView plaintext, ByteView masterKey, const SealOptions& options) {
  return sealQorm2Mode(plaintext, masterKey, options, false);
}

Result<Qorm2Opened> unsealQorm2(std::string_view containerJSON, ByteView masterKey) {
  json::Document document;
  Qorm2Container c;
  if (auto s = parseQorm2Container(containerJSON, document, c); !s) return std::unexpected(s.error());
  return openQorm2Record(c, masterKey);
}

Result<Qorm2Header> checkQorm2Header(const Qorm2Container& c, ByteView masterKey,
                                     const std::function<Result<std::uint64_t>()>& ciphertextSize,
                                     const std::function<Status()>& ciphertextDecodes) {
  if (c.Format != "QORM2" || c.Version != qorm2Version) return fail("not a valid QORM2 v2 container");

  auto salt = base64Decode(c.SaltB64);
  if (!salt || salt->size() != saltSize) return fail("invalid QORM2 salt length");

  auto nonce = base64Decode(c.NonceB64);
  if (!nonce) return std::unexpected(nonce.error());
  auto size = ciphertextSize();
  if (!size) return std::unexpected(size.error());

  const Mode* mode = nullptr;
  if (c.Cipher == fipsMode.cipher) {
    mode = &fipsMode;
  } else if (c.Cipher == xchachaMode.cipher) {
    mode = &xchachaMode;
  }
  bool headerMatches = false;
  if (mode != nullptr) {
    const std::string expectedAAD = std::string(mode->aadPrefix) + base64Encode(*salt);
    const bool aadMatches = ctEqual(asBytes(expectedAAD), asBytes(c.AAD));
    headerMatches = aadMatches && nonce->size() == mode->nonceSize && *size >= aeadTagSize;
  }
  if (!headerMatches) {
    // A ciphertext that does not decode is reported first, however its decoding was put off.
    if (ciphertextDecodes) {
      if (auto s = ciphertextDecodes(); !s) return std::unexpected(s.error());
    }
    if (mode == nullptr)
      return fail(
          fmt::format("unsupported QORM2 cipher: {}", escapeControls(c.Cipher)));  // text from the file
    return fail(std::string(mode->headerMessage));
  }

  // A missing cipher library is not a wrong key.
  if (auto ready = cipherLibraryReady(); !ready) return std::unexpected(ready.error());
  auto subkey = mode->deriveSubkey(masterKey, *salt);
  if (!subkey) return std::unexpected(subkey.error());
  return Qorm2Header{mode->sealCipher, std::move(*subkey), std::move(*nonce)};
}

Result<Qorm2Payload> openQorm2Payload(const Qorm2Container& c, ByteView masterKey) {
  Result<SecretBytes> sealed = SecretBytes();
  auto header = checkQorm2Header(c, masterKey,
                                 [&]() -> Result<std::uint64_t> {
                                   sealed = base64DecodeSecret(c.CiphertextB64);
                                   if (!sealed) return std::unexpected(sealed.error());
                                   return sealed->size();
                                 },
                                 {});
  if (!header) return std::unexpected(header.error());
  const Mode& mode = header->Cipher == fipsMode.sealCipher ? fipsMode : xchachaMode;
  const std::size_t bodyLength = sealed->size() - aeadTagSize;
  const MutableByteView body(sealed->data(), bodyLength);
  const ByteView tag(sealed->data() + bodyLength, aeadTagSize);
  if (!mode.open(header->Subkey, header->Nonce, asBytes(c.AAD), body, tag))
    return fail(std::string(authFailedMessage));

  if (bodyLength < 4) return fail("corrupt framed payload");
  const std::uint64_t innerLength = getBigEndian32(sealed->data());
  if (innerLength == 0 || innerLength + 4 > bodyLength) return fail("invalid inner length prefix");

  Qorm2Payload opened;
  const std::string_view innerText(reinterpret_cast<const char*>(sealed->data()) + 4, innerLength);
  auto inner = json::parse(innerText);
  if (!inner) return std::unexpected(inner.error());
  opened.inner = std::move(*inner);
  if (auto s = readQorm2Inner(opened.inner.root(), opened.meta, opened.dataB64); !s)
    return std::unexpected(s.error());
  opened.payload = std::move(*sealed);
  return opened;  // the subkey is wiped by its destructor, the payload by the caller's
}

Status readQorm2Inner(const json::Value& value, Qorm2Meta& meta, std::string_view& dataB64) {
  std::optional<json::Value> metaValue;
  const std::array<json::Field, 2> fields{{{"meta", &metaValue}, {"data_b64", &dataB64}}};
  if (auto s = json::readObject(value, fields, "Qorm2Inner"); !s) return s;
  if (metaValue) return readQorm2Meta(*metaValue, meta);
  return {};
}

Result<Qorm2Opened> openQorm2Record(const Qorm2Container& c, ByteView masterKey) {
  auto payload = openQorm2Payload(c, masterKey);
  if (!payload) return std::unexpected(payload.error());
  auto plaintext = base64DecodeSecret(payload->dataB64);
  if (!plaintext) return std::unexpected(plaintext.error());
  return Qorm2Opened{std::move(*plaintext), std::move(payload->meta)};
}

}  // namespace qorm2
