#include "container/container_file.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/json/piecewise.h"
#include "platform/json/record.h"
#include "platform/memory.h"
#include "platform/os/files.h"
#include "platform/overlap.h"
#include "platform/text/base64.h"

namespace qorm2 {

namespace {

// The largest plaintext any container can hold: its base64 text alone fills
// the inner record's 32-bit length. One byte more shows an input too large,
// and the container's own size check then says so.
constexpr std::uint64_t largestPlaintext = std::uint64_t{0xFFFFFFFF} / 4 * 3;
// An input without a size is held in pieces of growing size, never copied; the
// last piece's unused tail, wiped with it, stays small beside the input.
constexpr std::size_t firstPiece = std::size_t{64} << 10;
constexpr std::size_t largestPiece = std::size_t{4} << 20;

}  // namespace

Result<SealInput> openSealInput(const std::string& path) {
  auto file = openInput(path);
  if (!file) return std::unexpected(file.error());
  auto status = fileStatusOf(*file);
  if (!status) return std::unexpected(status.error());
  SealInput input;
  input.id_ = fileIdOf(*file);
  // The standard input is read as a stream even when it is a file: it may
  // stand anywhere in that file.
  if (status->Kind != FileKind::Regular || path == standardStreamPath) {
    if (auto s = input.readWhole(*file); !s) return std::unexpected(s.error());
    input.file_ = std::move(*file);
    return input;
  }
  input.size_ = static_cast<std::uint64_t>(status->Size);
  auto head = SecretBytes::tryAllocate(sniffLength);
  if (!head) return std::unexpected(head.error());
  input.head_ = std::move(*head);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sniffLength, input.size_));
  auto got = readFill(*file, {input.head_.data(), want});
  if (!got) return std::unexpected(got.error());
  if (*got != want) return fail("read " + path + ": unexpected EOF");
  input.headSize_ = want;
  input.file_ = std::move(*file);
  return input;
}

Status SealInput::readWhole(File& file) {
  whole_ = true;
  std::size_t capacity = firstPiece;
  for (;;) {
    auto piece = SecretBytes::tryAllocate(capacity);
    if (!piece) return fail("read " + file.path() + ": " + piece.error().message);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, largestPlaintext + 1 - size_));
    auto got = readFill(file, piece->span().first(want));
    if (!got) return std::unexpected(got.error());
    piece->shrink(*got);
    size_ += *got;
    if (head_.empty()) {
      head_ = std::move(*piece);
      headSize_ = head_.size();
    } else if (*got > 0) {
      more_.push_back(std::move(*piece));
    }
    if (*got < want || size_ > largestPlaintext) return {};
    capacity = std::min(capacity * 2, largestPiece);
  }
}

SealSource SealInput::source() {
  return SealSource{size_, head(), [this](MutableByteView out) -> Status {
                      // What was read ahead first: the head, then the pieces of an input read whole.
                      while (!out.empty()) {
                        const SecretBytes& from = next_ == 0 ? head_ : more_[next_ - 1];
                        const std::size_t have = (next_ == 0 ? headSize_ : from.size()) - served_;
                        if (have == 0) {
                          if (next_ >= more_.size()) break;
                          ++next_;
                          served_ = 0;
                          continue;
                        }
                        const std::size_t n = std::min(out.size(), have);
                        std::memcpy(out.data(), from.data() + served_, n);
                        served_ += n;
                        out = out.subspan(n);
                      }
                      if (out.empty()) return {};
                      if (whole_) return fail("read " + file_.path() + ": unexpected EOF");
                      auto got = readFill(file_, out);
                      if (!got) return std::unexpected(got.error());
                      if (*got != out.size()) return fail("read " + file_.path() + ": unexpected EOF");
                      return {};
                    }};
}

Status SealInput::finish() {
  if (!whole_) {
    std::uint8_t probe = 0;
    auto got = readFill(file_, {&probe, 1});
    if (!got) return std::unexpected(got.error());
    if (*got != 0) return fail("read " + file_.path() + ": file grew while being read");
  }
  file_ = File();
  return {};
}

Status writeSealFile(PreparedSeal& seal, SealInput& input, const std::string& outPath,
                     const ProgressFn& progress) {
  ReplaceOptions options;
  options.Mode = 0600;
  options.Input = input.id();
  auto output = beginReplacement(outPath, options);
  if (!output) return std::unexpected(output.error());
  const TextSink sink = [&](std::string_view piece) { return writeAll(output->file(), asBytes(piece)); };
  if (auto s = seal.write(input.source(), sink, progress); !s) return s;
  // The input is closed before the rename, which may replace it.
  if (auto s = input.finish(); !s) return s;
  return output->commit();
}

// ---- Opening ------------------------------------------------------------------

namespace {

constexpr std::size_t textPiece = std::size_t{1} << 20;
// From this length of text on, the text's next piece is read while this one is
// scanned, and the output written behind the decoding, on threads of their own.
constexpr std::size_t writeBehindFrom = std::size_t{4} << 20;

// Prefault runs populateForWriting over a buffer on a thread of its own, so that
// the kernel clears the buffer's fresh pages while the text is still being
// read, and waits for it before the buffer may go.
class Prefault {
 public:
  Prefault() = default;
  Prefault(Prefault&& other) noexcept : thread_(std::move(other.thread_)) {}
  Prefault& operator=(Prefault&& other) noexcept {
    wait();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~Prefault() { wait(); }

  void start(std::uint8_t* data, std::size_t size) {
    wait();
    try {
      thread_ = std::thread(populateForWriting, data, size);
    } catch (const std::system_error&) {
      // Then the decoder's writes fault the pages in.
    }
  }
  void wait() noexcept {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// From this size on a ciphertext buffer is faulted in ahead of the decoder.
constexpr std::size_t prefaultFrom = std::size_t{16} << 20;

// CiphertextCatcher decodes the last long string keyed "ciphertext_b64" (in any
// letter case the records accept) as it passes.
class CiphertextCatcher : public json::StringListener {
 public:
  explicit CiphertextCatcher(std::uint64_t fileSize) : fileSize_(fileSize) {}

  bool begin(std::size_t index, std::optional<std::string_view> key, std::uint64_t offset) override {
    if (!key || !json::keyMatches("ciphertext_b64", *key)) return false;
    drop();
    // The string cannot run past the end of the file.
    auto buffer = SecretBytes::tryAllocate(Base64PieceDecoder::maxOutput(fileSize_ - offset));
    if (!buffer) {
      allocation_ = buffer.error();
      index_ = index;
      return false;
    }
    buffer_ = std::move(*buffer);
    if (buffer_.size() >= prefaultFrom) prefault_.start(buffer_.data(), buffer_.size());
    index_ = index;
    active_ = true;
    return true;
  }
  void contents(std::string_view run) override {
    if (!active_) return;
    // A file that grows while it is read can hold more than its size allowed
    // for: that string is then left to be read again.
    if (written_ + Base64PieceDecoder::maxOutput(run.size()) > buffer_.size()) return drop();
    if (status_) status_ = feedResult(decoder_.feed(run, buffer_.data() + written_));
  }
  void escaped() override { drop(); }
  void end() override {
    if (!active_) return;
    if (status_) status_ = feedResult(decoder_.finish(buffer_.data() + written_));
    complete_ = true;
    active_ = false;
  }

  // take gives the decoded bytes of long string `index`, when they were caught.
  std::optional<Result<SecretBytes>> take(std::size_t index) {
    if (!index_ || *index_ != index) return std::nullopt;
    if (allocation_) return std::unexpected(*allocation_);
    if (!complete_) return std::nullopt;
    if (!status_) return std::unexpected(status_.error());
    prefault_.wait();
    buffer_.shrink(written_);
    return std::move(buffer_);
  }

 private:
  Status feedResult(const Result<std::size_t>& n) {
    if (!n) return std::unexpected(n.error());
    written_ += *n;
    return {};
  }
  void drop() {
    prefault_.wait();
    buffer_.reset();
    decoder_ = Base64PieceDecoder();
    written_ = 0;
    status_ = {};
    complete_ = false;
    active_ = false;
    index_.reset();
    allocation_.reset();
  }

  std::uint64_t fileSize_;
  SecretBytes buffer_;
  Prefault prefault_;  // after buffer_: it stops before the buffer goes
  Base64PieceDecoder decoder_;
  std::size_t written_ = 0;
  Status status_;
  bool complete_ = false;
  bool active_ = false;
  std::optional<std::size_t> index_;
  std::optional<Error> allocation_;
};

}  // namespace

struct ContainerText::State {
  std::string path;
  std::uint64_t size = 0;
  SecretBytes whole;  // the text of a file that is not a regular one, read whole
  bool isWhole = false;
  CiphertextCatcher catcher{0};
  json::PiecewiseReader reader{16384, &catcher};
  json::Document document;
  std::deque<std::string> resolved;
};

ContainerText::ContainerText(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ContainerText::ContainerText(ContainerText&&) noexcept = default;
ContainerText& ContainerText::operator=(ContainerText&&) noexcept = default;
ContainerText::~ContainerText() = default;

const json::Document& ContainerText::document() const noexcept { return state_->document; }
std::uint64_t ContainerText::size() const noexcept { return state_->size; }

Result<ContainerText> readContainerText(const std::string& path, const ProgressFn& progress) {
  auto file = openInput(path);
  if (!file) return std::unexpected(file.error());
  auto status = fileStatusOf(*file);
  if (!status) return std::unexpected(status.error());
  auto state = std::make_unique<ContainerText::State>();
  state->path = path;
  // The standard input cannot be opened again to resolve(), even when it is a file.
  if (status->Kind != FileKind::Regular || path == standardStreamPath) {
    // Pipes and devices cannot be read twice: hold their text for resolve().
    auto whole = readFileSecret(*file);
    if (!whole) return std::unexpected(whole.error());
    state->whole = std::move(*whole);
    state->isWhole = true;
    state->size = state->whole.size();
  } else {
    state->size = static_cast<std::uint64_t>(status->Size);
  }
  state->catcher = CiphertextCatcher(state->size);
  if (state->isWhole) {
    const std::string_view text = asText(state->whole);
    for (std::size_t at = 0; at < text.size() && !state->reader.done(); at += textPiece) {
      state->reader.feed(text.substr(at, textPiece));
    }
  } else {
    // A large text's next piece is read while this one is scanned, by the other
    // of two threads that take the pieces in turn.
    std::string pieces[2] = {std::string(textPiece, '\0'), std::string(textPiece, '\0')};
    auto bufferOf = [&](std::size_t w) {
      return MutableByteView(reinterpret_cast<std::uint8_t*>(pieces[w].data()), textPiece);
    };
    const FillPiece fill = [&](std::uint64_t, MutableByteView out) { return readFill(*file, out); };
    std::uint64_t read = 0;
    const std::uint64_t progressTotal = state->size + state->size / 16 * 9;
    const UsePiece scan = [&](std::uint64_t, ByteView piece) -> Result<bool> {
      state->reader.feed(asText(piece));
      read += piece.size();
      if (progress) progress(read, progressTotal);
      return !state->reader.done();
    };
    if (auto s = fillAndUseInTurns({bufferOf(0), bufferOf(1)}, std::numeric_limits<std::uint64_t>::max(), fill, scan,
                                   state->size >= writeBehindFrom);
        !s) {
      return std::unexpected(s.error());
    }
  }
  state->reader.finish();
  auto document = json::parse(state->reader.standIn());
  if (!document) return std::unexpected(document.error());
  state->document = std::move(*document);
  return ContainerText(std::move(state));
}

namespace {

// readAgain reads the contents of a left-out string from the source again.
Result<std::string> readAgain(const std::string& path, const SecretBytes& whole, bool isWhole,
                              const json::LongString& ls) {
  const std::uint64_t length = ls.end - ls.begin;
  std::string raw;
  if (isWhole) {
    raw.assign(asText(whole).substr(ls.begin, length));
  } else {
    auto file = openForRead(path);
    if (!file) return std::unexpected(file.error());
    std::string skip(textPiece, '\0');
    for (std::uint64_t left = ls.begin; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
      auto got = readFill(*file, {reinterpret_cast<std::uint8_t*>(skip.data()), n});
      if (!got) return std::unexpected(got.error());
      if (*got != n) return fail("read " + path + ": file changed while being read");
      left -= n;
    }
    try {
      raw.resize(length);
    } catch (const std::exception&) {
      return fail("read " + path + ": cannot allocate " + std::to_string(length) + " bytes");
    }
    auto got = readFill(*file, {reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()});
    if (!got) return std::unexpected(got.error());
    if (*got != raw.size()) return fail("read " + path + ": file changed while being read");
  }
  // The stand-in was checked with these contents; they must still be a valid string.
  raw.insert(raw.begin(), '"');
  raw.push_back('"');
  auto doc = json::parse(raw);
  if (!doc || doc->root().kind != json::Kind::String)
    return fail("read " + path + ": file changed while being read");
  std::string text;
  doc->root().decodeTo(text);
  return text;
}

}  // namespace

Status ContainerText::resolve(std::string_view& field) {
  const json::LongString* ls = state_->reader.longString(field);
  if (ls == nullptr) return {};
  auto text = readAgain(state_->path, state_->whole, state_->isWhole, *ls);
  if (!text) return std::unexpected(text.error());
  field = state_->resolved.emplace_back(std::move(*text));
  return {};
}

Status ContainerText::resolveContainer(Qorm2Container& c) {
  for (std::string_view* field :
       {&c.Format, &c.Cipher, &c.KDF, &c.KDFAlg, &c.KDFSaltB64, &c.SaltB64, &c.NonceB64, &c.AAD}) {
    if (auto s = resolve(*field); !s) return s;
  }
  return {};
}

CiphertextDecoder ContainerText::decoder() {
  return [this](std::string_view text) -> Result<SecretBytes> {
    const json::LongString* ls = state_->reader.longString(text);
    if (ls == nullptr) return base64DecodeSecret(text);
    const auto index = static_cast<std::size_t>(ls - state_->reader.longStrings().data());
    if (auto caught = state_->catcher.take(index)) return std::move(*caught);
    std::string_view again = text;
    if (auto s = resolve(again); !s) return std::unexpected(s.error());
    return base64DecodeSecret(again);
  };
}

std::uint64_t openedSize(const Qorm2Payload& opened) noexcept {
  const std::string_view t = opened.dataB64;
  std::uint64_t n = t.size() / 4 * 3;
  if (!t.empty() && t.back() == '=') --n;
  if (t.size() > 1 && t[t.size() - 2] == '=') --n;
  return n;
}

Result<std::uint64_t> writeOpenedFile(const Qorm2Payload& opened, const std::string& outPath,
                                      std::optional<FileId> input, const ProgressFn& progress,
                                      std::uint64_t progressDone) {
  ReplaceOptions options;
  options.Mode = 0600;
  options.Input = input;
  options.RefuseTerminal = true;  // the sender chose these bytes
  const std::string_view text = opened.dataB64;

  // Line breaks, which the decoder skips, shift its groups: such a text is decoded
  // whole. Only a string with escapes can hold them (JSON strings hold control
  // characters only as escapes), and only such a string is not a view into the
  // record's own text.
  const auto* record = reinterpret_cast<const char*>(opened.payload.data());
  const bool inRecord = !text.empty() && !std::less<const char*>()(text.data(), record) &&
                        !std::less<const char*>()(record + opened.payload.size(), text.data() + text.size());
  if (!inRecord && (std::memchr(text.data(), '\r', text.size()) != nullptr ||
                    std::memchr(text.data(), '\n', text.size()) != nullptr)) {
    auto plaintext = base64DecodeSecret(text);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto output = beginReplacement(outPath, options);
    if (!output) return std::unexpected(output.error());
    if (auto s = writeAll(output->file(), *plaintext); !s) return std::unexpected(s.error());
    if (auto s = output->commit(); !s) return std::unexpected(s.error());
    return plaintext->size();
  }

  // Two buffers in turn: a large output is written one piece behind the decoding.
  SecretBytes chunks[2];
  for (auto& chunk : chunks) {
    auto buffer = SecretBytes::tryAllocate(Base64PieceDecoder::maxOutput(textPiece));
    if (!buffer) return std::unexpected(buffer.error());
    chunk = std::move(*buffer);
  }
  // decodeAll runs the decoder from `from` to the end, handing each piece to write.
  auto decodeAll = [&](Base64PieceDecoder& decoder, std::size_t from,
                       const std::function<Status(ByteView)>& write) -> Status {
    std::size_t turn = 0;
    auto next = [&]() -> std::uint8_t* { return chunks[turn++ % 2].data(); };
    for (std::size_t at = from; at < text.size(); at += textPiece) {
      std::uint8_t* chunk = next();
      auto n = decoder.feed(text.substr(at, textPiece), chunk);
      if (!n) return std::unexpected(n.error());
      if (auto s = write({chunk, *n}); !s) return s;
    }
    std::uint8_t* chunk = next();
    auto n = decoder.finish(chunk);
    if (!n) return std::unexpected(n.error());
    return write({chunk, *n});
  };
  auto check = [&](Base64PieceDecoder decoder, std::size_t from) -> Status {
    return decodeAll(decoder, from, [](ByteView) -> Status { return {}; });
  };

  auto output = beginReplacement(outPath, options);
  if (!output) {
    if (auto s = check({}, 0); !s) return std::unexpected(s.error());
    return std::unexpected(output.error());
  }
  // A device or FIFO sees every byte written: nothing goes there before the whole text decodes.
  if (output->inPlace()) {
    if (auto s = check({}, 0); !s) return std::unexpected(s.error());
  }
  const WriteBehind::Sink sink = [&](std::string_view piece) { return writeAll(output->file(), asBytes(piece)); };
  WriteBehind behind(sink, text.size() >= writeBehindFrom);
  Base64PieceDecoder decoder;
  std::uint64_t written = 0;
  std::size_t at = 0;
  Status writeError;
  const std::uint64_t total = progressDone + openedSize(opened);
  auto decoded = decodeAll(decoder, 0, [&](ByteView bytes) -> Status {
    at = decoder.consumed();
    if (auto s = behind.put(asText(bytes)); !s) {
      writeError = s;
      return s;
    }
    written += bytes.size();
    if (progress) progress(progressDone + written, total);
    return {};
  });
  if (decoded) {
    if (auto s = behind.finish(); !s) {
      writeError = s;
      decoded = s;
    }
  }
  if (!decoded) {
    // A failed write stops the output, but a decoding fault further on comes first.
    if (!writeError) return std::unexpected(decoded.error());
    if (auto s = check(decoder, at); !s) return std::unexpected(s.error());
    return std::unexpected(writeError.error());
  }
  if (auto s = output->commit(); !s) return std::unexpected(s.error());
  return written;
}

}  // namespace qorm2
