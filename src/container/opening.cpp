// Opening in pieces. One pass reads the ciphertext once and takes each piece
// through five steps on two workers (platform/overlap): fill it (decode its
// text), absorb it into the MAC (in turn), decrypt it, read the framed payload
// and the inner record from it and decode "data_b64" as it passes (in turn), and
// write what that gave (in turn). The tag is known only at the end of a pass:
// what a pass writes before then goes only to a private sink.
#include "container/opening.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/json/piecewise.h"
#include "platform/json/record.h"
#include "platform/overlap.h"

namespace qorm2 {
namespace {

constexpr std::string_view authFailedMessage =
    "authentication failed: invalid key, passphrase, or tampered ciphertext";
// The inner record's strings longer than this are left out of its stand-in.
constexpr std::size_t innerThreshold = 16384;
// From this size on the pieces go through on two threads.
constexpr std::uint64_t twoThreadsFrom = std::uint64_t{4} << 20;
// pieceRoom is the memory a piece is filled in: room for its text (CiphertextPieces::Fill).
std::size_t pieceRoom(std::uint64_t size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(openTextPiece, (size + 2) / 3 * 4 + 4));
}
// What a piece's inner bytes decode to, with the start of a string that became
// long in this piece (kept by the reader until then: the threshold and an escape).
constexpr std::size_t outPiece = (openPiece + innerThreshold + 16) / 4 * 3 + 64;

// DataCatcher decodes the inner record's "data_b64" as it passes, into the
// buffer of the piece being read. Unless told which string to take (target),
// it takes every long string keyed "data_b64" (in any letter case the record
// accepts), each dropping what the one before gave: the record's last such
// member is the one that counts, unless it is short or nested.
class DataCatcher : public json::StringListener {
 public:
  explicit DataCatcher(std::optional<std::size_t> target) : target_(target) {}

  // startPiece points the decoder at the next piece's buffer.
  void startPiece(std::uint8_t* out) {
    out_ = out;
    produced_ = 0;
    restart_ = false;
  }
  std::size_t produced() const noexcept { return produced_; }
  // restarted says this piece's bytes begin a new string: the output so far is dropped.
  bool restarted() const noexcept { return restart_; }

  bool begin(std::size_t index, std::optional<std::string_view> key, std::uint64_t) override {
    const bool wanted = target_ ? index == *target_ : key && json::keyMatches("data_b64", *key);
    if (!wanted) return false;
    caught_ = index;
    complete_ = false;
    error_.reset();
    decoder_ = json::StringBase64Decoder();
    produced_ = 0;
    restart_ = true;
    return true;
  }
  void contents(std::string_view run) override {
    if (error_) return;
    // A run never holds more than a piece, whose bytes fit the buffer.
    note(decoder_.feed(run, out_ + produced_));
  }
  void escaped() override { decoder_.escapes(); }
  void end() override {
    if (!error_) note(decoder_.finish(out_ + produced_));
    complete_ = true;
  }

  std::optional<std::size_t> caught() const noexcept { return caught_; }
  bool complete() const noexcept { return complete_; }
  const std::optional<Error>& error() const noexcept { return error_; }

 private:
  void note(const Result<std::size_t>& n) {
    if (n) {
      produced_ += *n;
    } else {
      error_ = n.error();
    }
  }

  std::optional<std::size_t> target_;
  json::StringBase64Decoder decoder_;
  std::uint8_t* out_ = nullptr;
  std::size_t produced_ = 0;
  bool restart_ = false;
  std::optional<std::size_t> caught_;
  bool complete_ = false;
  std::optional<Error> error_;
};

// Pass is one read of the ciphertext with what it found.
struct Pass {
  std::optional<std::size_t> target;  // the long string of "data_b64" to take, when known

  bool tagMatches = false;
  bool framedShort = false;  // under 4 bytes of payload
  bool lengthBad = false;    // the length prefix is 0 or runs past the payload
  json::PiecewiseReader reader{innerThreshold, nullptr};
  std::optional<DataCatcher> catcher;
};

class Opening {
 public:
  Opening(const CiphertextPieces& ct, std::uint64_t size, const Qorm2Header& header, std::string_view aad,
          const OpenedSink& sink, const ProgressFn& progress)
      : ct_(ct), size_(size), header_(header), aad_(aad), sink_(sink), progress_(progress) {}

  Result<Qorm2OpenedFile> run();

 private:
  Status runPass(Pass& pass);
  Status beginSink();
  void report(std::uint64_t bytes);

  const CiphertextPieces& ct_;
  const std::uint64_t size_;
  const Qorm2Header& header_;
  const std::string_view aad_;
  const OpenedSink& sink_;
  const ProgressFn& progress_;

  // The sink: its first failure (reported after the opening's checks), and
  // whether it holds bytes since it was last begun.
  Status sinkError_;
  bool sinkDirty_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t passesPlanned_ = 1;
  std::uint64_t done_ = 0;
};

void Opening::report(std::uint64_t bytes) {
  done_ += bytes;
  if (progress_) progress_(done_, size_ * passesPlanned_);
}

Status Opening::beginSink() {
  if (!sinkError_) return sinkError_;
  sinkError_ = sink_.Begin();
  sinkDirty_ = false;
  written_ = 0;
  return sinkError_;
}

Status Opening::runPass(Pass& pass) {
  const std::uint64_t body = size_ - aeadTagSize;
  const std::uint64_t count = (size_ + openPiece - 1) / openPiece;
  auto opener = beginAeadOpen(header_.Cipher, header_.Subkey, header_.Nonce, asBytes(aad_));
  const bool openerReady = opener.has_value();
  bool absorbFailed = !openerReady;  // touched in the absorb step's turns only

  pass.catcher.emplace(pass.target);
  pass.reader = json::PiecewiseReader(innerThreshold, &*pass.catcher);
  std::array<std::uint8_t, aeadTagSize> tag{};
  std::array<std::uint8_t, 4> prefix{};
  std::uint64_t innerLength = 0;
  bool lengthKnown = false;

  struct Worker {
    SecretBytes ct;
    SecretBytes out;
    std::size_t produced = 0;
    bool restart = false;
  };
  std::array<Worker, 2> workers;
  const bool twoThreads = size_ >= twoThreadsFrom && count > 1;
  for (std::size_t w = 0; w < (twoThreads ? 2u : 1u); ++w) {
    auto in = SecretBytes::tryAllocate(pieceRoom(size_));
    if (!in) return std::unexpected(in.error());
    auto out = SecretBytes::tryAllocate(outPiece);
    if (!out) return std::unexpected(out.error());
    workers[w].ct = std::move(*in);
    workers[w].out = std::move(*out);
  }

  auto pieceBytes = [&](std::uint64_t index) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(openPiece, size_ - index * openPiece));
  };
  // bodyOf is the part of a piece that is payload, not tag.
  auto bodyOf = [&](std::size_t w, std::uint64_t index) {
    const std::uint64_t from = index * openPiece;
    const std::size_t n =
        from >= body ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes(index), body - from));
    return MutableByteView(workers[w].ct.data(), n);
  };
  const std::array<PieceStep, 5> steps{{
      {ct_.InOrder,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         const MutableByteView piece(workers[w].ct.data(), pieceBytes(index));
         if (auto s = ct_.Fill(w, index, piece); !s) return std::unexpected(s.error());
         // The tag's bytes, wherever they fall.
         const std::uint64_t from = index * openPiece;
         for (std::uint64_t at = std::max(from, body); at < from + piece.size(); ++at)
           tag[at - body] = piece[at - from];
         return true;
       }},
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         if (!absorbFailed && !opener->absorb(bodyOf(w, index))) absorbFailed = true;
         return true;
       }},
      {false,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         // A failure here leaves the piece garbled, which only the tag could have kept.
         if (openerReady) (void)opener->decryptAt(index * openPiece, bodyOf(w, index));
         return true;
       }},
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         Worker& worker = workers[w];
         pass.catcher->startPiece(worker.out.data());
         const MutableByteView bytes = bodyOf(w, index);
         const std::uint64_t from = index * openPiece;
         // The framed payload: a 4-byte length, the inner record, then padding.
         for (std::uint64_t at = from; at < 4 && at < from + bytes.size(); ++at)
           prefix[at] = bytes[at - from];
         if (!lengthKnown && from + bytes.size() >= 4) {
           lengthKnown = true;
           innerLength = getBigEndian32(prefix.data());
           pass.lengthBad = innerLength == 0 || innerLength + 4 > body;
         }
         if (lengthKnown && !pass.lengthBad) {
           const std::uint64_t begin = std::max<std::uint64_t>(from, 4);
           const std::uint64_t end = std::min<std::uint64_t>(from + bytes.size(), 4 + innerLength);
           if (begin < end && !pass.reader.done())
             pass.reader.feed(asText(ByteView(bytes.data() + (begin - from), end - begin)));
         }
         worker.produced = pass.catcher->produced();
         worker.restart = pass.catcher->restarted();
         return true;
       }},
      {true,
       [&](std::size_t w, std::uint64_t index) -> Result<bool> {
         Worker& worker = workers[w];
         if (sinkError_) {
           if (worker.restart && sinkDirty_) (void)beginSink();
           if (sinkError_ && worker.produced > 0) {
             sinkError_ = sink_.Write({worker.out.data(), worker.produced});
             sinkDirty_ = true;
             written_ += worker.produced;
           }
         }
         report(pieceBytes(index));
         return true;
       }},
  }};
  if (auto s = runPiecesInTurns(count, steps, twoThreads); !s) return s;

  pass.framedShort = body < 4;
  pass.reader.finish();
  pass.tagMatches = !absorbFailed && opener->finish(tag).has_value();
  return {};
}

Result<Qorm2OpenedFile> Opening::run() {
  (void)beginSink();
  // Each pass's findings, in the order opening reports them.
  Qorm2OpenedFile opened;
  std::optional<std::size_t> target;
  for (;;) {
    Pass pass;
    pass.target = target;
    if (auto s = runPass(pass); !s) return std::unexpected(s.error());
    if (!pass.tagMatches) return fail(std::string(authFailedMessage));
    if (pass.framedShort) return fail("corrupt framed payload");
    if (pass.lengthBad) return fail("invalid inner length prefix");
    auto inner = json::parse(pass.reader.standIn());
    if (!inner) return std::unexpected(inner.error());
    std::string_view dataB64;
    if (auto s = readQorm2Inner(inner->root(), opened.meta, dataB64); !s) return std::unexpected(s.error());

    const json::LongString* chosen = pass.reader.longString(dataB64);
    if (chosen == nullptr) {
      // Short enough to have stayed in the stand-in (or absent): decoded here.
      auto data = base64DecodeSecret(dataB64);
      if (!data) return std::unexpected(data.error());
      if (sinkError_ && sinkDirty_) (void)beginSink();
      if (sinkError_ && !data->empty()) sinkError_ = sink_.Write(data->view());
      if (!sinkError_) return std::unexpected(sinkError_.error());
      opened.size = data->size();
      return opened;
    }
    const auto index = static_cast<std::size_t>(chosen - pass.reader.longStrings().data());
    if (pass.catcher->caught() != index || !pass.catcher->complete()) {
      // The record's "data_b64" is not the last long string of that name: one
      // more pass takes exactly that one.
      target = index;
      ++passesPlanned_;
      continue;
    }
    if (pass.catcher->error()) return std::unexpected(*pass.catcher->error());
    if (!sinkError_) return std::unexpected(sinkError_.error());
    opened.size = written_;
    return opened;
  }
}

}  // namespace

Result<Qorm2OpenedFile> openQorm2Pieces(const Qorm2Container& container, ByteView masterKey,
                                        const CiphertextPieces& ciphertext, const OpenedSink& sink,
                                        const ProgressFn& progress) {
  std::uint64_t size = 0;
  auto sizeOf = [&]() -> Result<std::uint64_t> {
    auto n = ciphertext.Size();
    if (n) size = *n;
    return n;
  };
  // A fault in a text whose pieces are decoded as they are read is found by reading them all.
  auto decodes = [&]() -> Status {
    auto buffer = SecretBytes::tryAllocate(pieceRoom(size));
    if (!buffer) return std::unexpected(buffer.error());
    for (std::uint64_t index = 0; index * openPiece < size; ++index) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(openPiece, size - index * openPiece));
      if (auto s = ciphertext.Fill(0, index, {buffer->data(), n}); !s) return s;
    }
    return {};
  };
  auto header = checkQorm2Header(container, masterKey, sizeOf, decodes);
  if (!header) return std::unexpected(header.error());
  Opening opening(ciphertext, size, *header, container.AAD, sink, progress);
  return opening.run();
}

}  // namespace qorm2
