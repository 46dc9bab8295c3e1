#include "container/container_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "platform/json/piecewise.h"
#include "platform/json/record.h"
#include "platform/json/scan.h"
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

namespace {

ReplaceOptions sealedOutputOptions(std::optional<FileId> input, std::span<const FileId> keys) {
  ReplaceOptions options;
  options.Mode = 0600;
  options.Input = input;
  options.Keys.assign(keys.begin(), keys.end());
  return options;
}

// Plaintext not yet authenticated goes only to the replacement's private
// temporary: beside the destination, or its hold where the destination is
// written in place (a FIFO, a device, a standard stream), which sees no byte
// before the commit.
ReplaceOptions openedOutputOptions(std::optional<FileId> input, std::span<const FileId> keys) {
  ReplaceOptions options;
  options.Mode = 0600;
  options.Input = input;
  options.Keys.assign(keys.begin(), keys.end());
  options.RefuseTerminal = true;  // the sender chose these bytes
  options.HoldUntilCommit = true;
  return options;
}

}  // namespace

Status checkSealDestination(const std::string& outPath, std::span<const FileId> keys) {
  return checkDestination(outPath, sealedOutputOptions(std::nullopt, keys));
}

Status checkOpenDestination(const std::string& outPath, std::span<const FileId> keys) {
  return checkDestination(outPath, openedOutputOptions(std::nullopt, keys));
}

Status writeSealFile(PreparedSeal& seal, SealInput& input, const std::string& outPath,
                     const ProgressFn& progress, std::span<const FileId> keys) {
  auto output = beginReplacement(outPath, sealedOutputOptions(input.id(), keys));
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
// scanned, on threads of their own.
constexpr std::size_t inTurnsFrom = std::size_t{4} << 20;
// From this size on a container's ciphertext may be skimmed over on the first
// read (readContainerText), and how much of the file's end shows where it closes.
constexpr std::uint64_t skimFrom = std::uint64_t{8} << 20;
constexpr std::size_t tailLength = std::size_t{64} << 10;
// The base64 text of one piece of an opening.
constexpr std::size_t cipherTextPiece = openPiece / 3 * 4;
static_assert(cipherTextPiece == textPiece);

}  // namespace

struct ContainerText::State {
  std::string path;
  // What a skimmed read jumped over: contents of the ciphertext's text taken to
  // be plain, and whether they were found to be since.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unchecked;
  bool plain = false;
  File file;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::optional<FileId> id;
  SecretBytes whole;  // the text of a file that is not a regular one, read whole
  bool isWhole = false;
  json::PiecewiseReader reader{16384, nullptr};
  json::Document document;
  std::deque<std::string> resolved;

  // The progress line: the bytes the first reading went through, and the count shown so far.
  std::uint64_t scanned = 0;
  std::uint64_t shown = 0;
  void show(const ProgressFn& progress, std::uint64_t work, std::uint64_t allWork) {
    if (!progress) return;
    const long double share = allWork == 0 ? 1.0L : std::min(1.0L, static_cast<long double>(work) / allWork);
    shown = std::max(shown, static_cast<std::uint64_t>(share * static_cast<long double>(size)));
    progress(shown, size);
  }
  SealedKind kind = SealedKind::Other;
  SecretBytes head;  // a regular file's first bytes (a held text's are its own): a key file's are secret
  std::size_t nextCheck = 0;  // the stand-in's length from which it is checked again (settled())

  std::string changed() const { return "read " + path + ": file changed while being read"; }
  Status readRegular(const ProgressFn& progress, bool skim);
  Status readHeld(File& from, std::optional<SealedKind> opens);
  Status classify(const std::string& shown, std::string_view first, bool wholeFile,
                  std::optional<SealedKind> opens);
  // Only a container or a bundle, or what may be a damaged one, is read on as JSON.
  bool notJson() const {
    return kind != SealedKind::Other && kind != SealedKind::Container && kind != SealedKind::Bundle;
  }
  // settled tells whether the text read so far shows how its check ends: a
  // fault the reader stopped at, or one the stand-in shows before its end
  // (looked for each time the stand-in has doubled, so in linear time).
  bool settled() {
    if (reader.done()) return true;
    const std::string& standIn = reader.standIn();
    if (standIn.size() < nextCheck) return false;
    nextCheck = 2 * standIn.size() + 1;
    return json::cannotContinue(standIn);
  }
  // readRaw reads source bytes [offset, offset + out.size()) again, all of them.
  Status readRaw(std::uint64_t offset, MutableByteView out) {
    if (isWhole) {
      if (offset > whole.size() || out.size() > whole.size() - offset) return fail(changed());
      std::memcpy(out.data(), whole.data() + offset, out.size());
      return {};
    }
    auto got = readAt(file, offset, out);
    if (!got) return std::unexpected(got.error());
    if (*got != out.size()) return fail(changed());
    return {};
  }
};

ContainerText::ContainerText(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ContainerText::ContainerText(ContainerText&&) noexcept = default;
ContainerText& ContainerText::operator=(ContainerText&&) noexcept = default;
ContainerText::~ContainerText() = default;

const json::Document& ContainerText::document() const noexcept { return state_->document; }
std::uint64_t ContainerText::size() const noexcept { return state_->size; }
SealedKind ContainerText::kind() const noexcept { return state_->kind; }
std::string_view ContainerText::head() const noexcept {
  return asText(state_->isWhole ? state_->whole : state_->head).substr(0, kindHeadLength);
}
std::optional<FileId> ContainerText::id() const noexcept { return state_->id; }
void ContainerText::showProgress(const ProgressFn& progress, std::uint64_t done, std::uint64_t all) {
  state_->show(progress, state_->scanned + done, state_->scanned + all);
}

namespace {

// CiphertextKey notes the long strings keyed "ciphertext_b64" (in any letter
// case the records accept) as the reader meets them.
class CiphertextKey : public json::StringListener {
 public:
  std::optional<std::size_t> last;
  bool begin(std::size_t index, std::optional<std::string_view> key, std::uint64_t) override {
    if (key && json::keyMatches("ciphertext_b64", *key)) last = index;
    return false;
  }
  void contents(std::string_view) override {}
  void escaped() override {}
  void end() override {}
};

// closingQuote finds, in the last bytes of a text (`tail`, from source offset
// `at`), the quote after which only white space and closing brackets follow:
// where a container's last string, its ciphertext, ends.
std::optional<std::uint64_t> closingQuote(std::string_view tail, std::uint64_t at) {
  std::size_t i = tail.size();
  while (i > 0 && (json::scan::isSpace(tail[i - 1]) || tail[i - 1] == '}' || tail[i - 1] == ']')) --i;
  if (i == 0 || tail[i - 1] != '"') return std::nullopt;
  return at + i - 1;
}

}  // namespace

Result<ContainerText> readContainerText(const std::string& path, const ProgressFn& progress, bool skim,
                                        std::optional<SealedKind> opens) {
  auto file = openInput(path);
  if (!file) return std::unexpected(file.error());
  auto status = fileStatusOf(*file);
  if (!status) return std::unexpected(status.error());
  auto state = std::make_unique<ContainerText::State>();
  state->path = path;
  state->id = fileIdOf(*file);
  // Pipes and devices cannot be read twice, nor the standard input even when it
  // is a file: their text is held.
  if (status->Kind != FileKind::Regular || path == standardStreamPath) {
    if (auto s = state->readHeld(*file, opens); !s) return std::unexpected(s.error());
  } else {
    state->size = static_cast<std::uint64_t>(status->Size);
    state->modifiedNs = status->ModifiedNs;
    state->file = std::move(*file);
    auto head = SecretBytes::tryAllocate(
        static_cast<std::size_t>(std::min<std::uint64_t>(kindHeadLength, state->size)));
    if (!head) return std::unexpected(head.error());
    state->head = std::move(*head);
    if (auto s = state->readRaw(0, state->head.span()); !s) return std::unexpected(s.error());
    if (auto s = state->classify(path, asText(state->head), state->size <= kindHeadLength, opens); !s)
      return std::unexpected(s.error());
    if (state->notJson()) return ContainerText(std::move(state));
    if (auto s = state->readRegular(progress, skim && state->size >= skimFrom); !s)
      return std::unexpected(s.error());
  }
  if (state->notJson()) return ContainerText(std::move(state));
  state->reader.finish();
  auto document = json::parse(state->reader.standIn());
  if (!document) return std::unexpected(document.error());
  state->document = std::move(*document);
  return ContainerText(std::move(state));
}

// classify tells the file's kind from its first bytes and refuses a kind other
// than the one the caller opens.
Status ContainerText::State::classify(const std::string& shown, std::string_view first, bool wholeFile,
                                      std::optional<SealedKind> opens) {
  kind = sealedKindOf(first, wholeFile);
  if (opens && kind != SealedKind::Other && kind != *opens) return std::unexpected(wrongKind(shown, kind));
  return {};
}

// readHeld reads a text that can be read only once into memory, a piece at a
// time, each checked as it comes: it stops at the first fault the text shows,
// since what follows cannot change the verdict (an endless device or pipe ends
// there), and refuses a text longer than any container.
Status ContainerText::State::readHeld(File& from, std::optional<SealedKind> opens) {
  isWhole = true;
  std::size_t got = 0;
  bool classified = false;
  for (;;) {
    if (got == whole.size()) {
      // SecretBytes never grows in place: the text moves to a buffer twice as large.
      const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::size_t>(2 * got, std::size_t{64} << 10), largestContainerText + 1));
      auto bigger = SecretBytes::tryAllocate(capacity);
      if (!bigger) return fail("read " + path + ": cannot allocate " + std::to_string(capacity) + " bytes");
      std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(got), bigger->begin());
      whole = std::move(*bigger);
    }
    const std::size_t want = std::min(whole.size() - got, textPiece);
    auto n = readFill(from, whole.span().subspan(got, want));
    if (!n) return std::unexpected(n.error());
    reader.feed(asText(ByteView(whole.data() + got, *n)));
    got += *n;
    const bool ended = *n < want;
    if (!classified && (ended || got >= kindHeadLength)) {
      classified = true;
      const std::string_view first = asText(ByteView(whole.data(), std::min(got, kindHeadLength)));
      if (auto s = classify(from.path(), first, ended && got <= kindHeadLength, opens); !s) return s;
      if (notJson()) break;
    }
    if (ended || settled()) break;
    if (got > largestContainerText)
      return fail(fmt::format("read {}: more than {} bytes: larger than any container", from.path(),
                              largestContainerText));
  }
  whole.shrink(got);
  size = got;
  return {};
}

// A large text's next piece is read while this one is scanned, by the other of
// two threads that take the pieces in turn. When skimming, the first piece is
// read alone: if the ciphertext's text is still open at its end and the file's
// last bytes show where it closes, the reader jumps there.
Status ContainerText::State::readRegular(const ProgressFn& progress, bool skim) {
  // Text buffers, taken as they are needed (fresh memory costs its page faults).
  const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(textPiece, size + 1));
  std::unique_ptr<std::uint8_t[]> pieces[2];
  auto bufferOf = [&](std::size_t w) {
    if (!pieces[w]) pieces[w] = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
    return MutableByteView(pieces[w].get(), bufferSize);
  };
  std::uint64_t read = 0;
  const FillPiece fill = [&](std::uint64_t, MutableByteView out) -> Result<std::size_t> {
    auto got = readAt(file, read, out);
    if (got) read += *got;
    scanned = read;
    return got;
  };
  // The opening reads the ciphertext's text again: about as much again.
  const UsePiece scan = [&](std::uint64_t, ByteView piece) -> Result<bool> {
    reader.feed(asText(piece));
    show(progress, read, 2 * size);
    return !settled();
  };
  if (skim) {
    CiphertextKey keys;
    reader.setListener(&keys);
    auto first = fill(0, bufferOf(0));
    if (first) (void)scan(0, bufferOf(0).first(*first));
    reader.setListener(nullptr);
    if (!first) return std::unexpected(first.error());
    if (reader.done()) return {};
    const auto open = reader.inLongString();
    if (open && open == keys.last && read < size) {
      const std::uint64_t from = std::max(read, size - std::min<std::uint64_t>(size, tailLength));
      std::string tail(static_cast<std::size_t>(size - from), '\0');
      if (auto s = readRaw(from, {reinterpret_cast<std::uint8_t*>(tail.data()), tail.size()}); !s) return s;
      const auto quote = closingQuote(tail, from);
      if (quote && reader.skipTo(*quote)) {
        unchecked = {read, *quote};
        reader.feed(std::string_view(tail).substr(static_cast<std::size_t>(*quote - from)));
        scanned = read + tail.size();
        return {};
      }
    }
  }
  const bool inTurns = size >= inTurnsFrom;
  return fillAndUseInTurns({bufferOf(0), inTurns ? bufferOf(1) : bufferOf(0)},
                           std::numeric_limits<std::uint64_t>::max(), fill, scan, inTurns);
}

bool ContainerText::misread() {
  State& st = *state_;
  if (!st.unchecked || st.plain) return false;
  // The jumped-over contents must hold no quote, backslash or control character.
  std::string piece(textPiece, '\0');
  for (std::uint64_t at = st.unchecked->first; at < st.unchecked->second; at += textPiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(textPiece, st.unchecked->second - at));
    if (!st.readRaw(at, {reinterpret_cast<std::uint8_t*>(piece.data()), n})) return true;
    if (json::scan::skipStringBody(piece.data(), n, 0) != n) return true;
  }
  st.plain = true;
  return false;
}

Status ContainerText::resolve(std::string_view& field) {
  const json::LongString* ls = state_->reader.longString(field);
  if (ls == nullptr) return {};
  // Read between quotes and checked again: the stand-in was checked with these
  // contents, so they must still be a valid string.
  const std::uint64_t length = ls->end - ls->begin;
  std::string quoted;
  try {
    quoted.assign(static_cast<std::size_t>(length) + 2, '"');
  } catch (const std::exception&) {
    return fail("read " + state_->path + ": cannot allocate " + std::to_string(length) + " bytes");
  }
  if (auto s = state_->readRaw(ls->begin, {reinterpret_cast<std::uint8_t*>(quoted.data()) + 1, length}); !s)
    return s;
  auto doc = json::parse(quoted);
  if (!doc || doc->root().kind != json::Kind::String) return fail(state_->changed());
  std::string& text = state_->resolved.emplace_back();
  doc->root().decodeTo(text);
  field = text;
  return {};
}

Status ContainerText::resolveContainer(Qorm2Container& c) {
  for (std::string_view* field :
       {&c.Format, &c.Cipher, &c.KDF, &c.KDFAlg, &c.KDFSaltB64, &c.SaltB64, &c.NonceB64, &c.AAD}) {
    if (auto s = resolve(*field); !s) return s;
  }
  return {};
}

Status ContainerText::unchanged() {
  State& st = *state_;
  if (st.isWhole) return {};
  auto now = fileStatusOf(st.file);
  if (!now) return std::unexpected(now.error());
  if (static_cast<std::uint64_t>(now->Size) != st.size || now->ModifiedNs != st.modifiedNs)
    return fail(st.changed());
  return {};
}

namespace {

// Text pieces of a string without escapes, decoded apart: each starts on a
// base64 group, and none holds a line break (a string holds those only as
// escapes; a skimmed piece is looked at for them), so each fails where the
// whole text would.
struct PlainCiphertext {
  ContainerText::State* text;
  std::uint64_t begin = 0;
  std::uint64_t length = 0;
  // For the string a skimmed read jumped into: every piece decoded once shows
  // what was jumped over plain (all of it base64), so misread() need not read it.
  bool skimmed = false;
  std::atomic<std::uint64_t> decoded{0};

  Result<std::uint64_t> size() {
    std::uint64_t pads = 0;
    if (length % 4 == 0 && length >= 4) {
      std::array<std::uint8_t, 2> last{};
      if (auto s = text->readRaw(begin + length - 2, last); !s) return std::unexpected(s.error());
      pads = (last[1] == '=') + (last[1] == '=' && last[0] == '=');
    }
    return length / 4 * 3 - pads;
  }
  Status fill(std::uint64_t index, MutableByteView out) {
    const std::uint64_t from = index * cipherTextPiece;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cipherTextPiece, length - from));
    const bool last = from + n == length;
    // The text is read into out's room and decoded in place there: a whole
    // piece decodes to exactly out's size or fails on the way, and the last one,
    // whose size was told from its final characters, is checked.
    if (auto s = text->readRaw(begin + from, {out.data(), n}); !s) return s;
    // The decoder skips line breaks, which a string cannot hold as they are: a
    // skimmed piece with one (or any other byte a string's contents cannot be)
    // was never checked, and sends the text to be read again whole (misread()).
    if (skimmed && json::scan::skipStringBody(reinterpret_cast<const char*>(out.data()), n, 0) != n)
      return fail(text->changed());
    Base64PieceDecoder decoder(static_cast<std::size_t>(from));
    auto got = decoder.feed(asText(ByteView(out.data(), n)), out.data());
    if (!got) return std::unexpected(got.error());
    if (last) {
      if (auto end = decoder.finish(nullptr); !end) return std::unexpected(end.error());
    } else if (auto more = decoder.expectMore(); !more) {
      return more;
    }
    if (*got != out.size()) return fail(text->changed());
    // The last piece to decode marks it; the opening's threads are joined before anyone reads the mark.
    if (skimmed && decoded.fetch_add(1) + 1 == (length + cipherTextPiece - 1) / cipherTextPiece)
      text->plain = true;
    return {};
  }
};

// A string with escapes: its contents decoded as one text, a piece after the
// other, from the start for every pass.
struct EscapedCiphertext {
  ContainerText::State* text;
  std::uint64_t begin = 0;
  std::uint64_t length = 0;
  std::string raw;
  SecretBytes staged;  // bytes decoded beyond the last piece handed out
  std::size_t stagedFrom = 0, stagedTo = 0;
  std::uint64_t read = 0;
  json::StringBase64Decoder decoder;
  bool finished = false;

  void restart() {
    decoder = json::StringBase64Decoder();
    decoder.escapes();
    read = 0;
    stagedFrom = stagedTo = 0;
    finished = false;
  }
  // more decodes the next piece of the text into the stage; false at the end.
  Result<bool> more() {
    if (finished) return false;
    if (raw.empty()) raw.assign(cipherTextPiece, '\0');
    if (staged.size() == 0) {
      auto buffer = SecretBytes::tryAllocate(json::StringBase64Decoder::maxOutput(cipherTextPiece));
      if (!buffer) return std::unexpected(buffer.error());
      staged = std::move(*buffer);
    }
    std::memmove(staged.data(), staged.data() + stagedFrom, stagedTo - stagedFrom);
    stagedTo -= stagedFrom;
    stagedFrom = 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cipherTextPiece, length - read));
    Result<std::size_t> got = std::size_t{0};
    if (n > 0) {
      if (auto s = text->readRaw(begin + read, {reinterpret_cast<std::uint8_t*>(raw.data()), n}); !s)
        return std::unexpected(s.error());
      read += n;
      got = decoder.feed(std::string_view(raw.data(), n), staged.data() + stagedTo);
    } else {
      got = decoder.finish(staged.data() + stagedTo);
      finished = true;
    }
    if (!got) return std::unexpected(got.error());
    stagedTo += *got;
    return true;
  }
  Result<std::uint64_t> size() {
    restart();
    std::uint64_t total = 0;
    for (;;) {
      auto going = more();
      if (!going) return std::unexpected(going.error());
      total += stagedTo - stagedFrom;
      stagedFrom = stagedTo;
      if (!*going) return total;
    }
  }
  Status fill(std::uint64_t index, MutableByteView out) {
    if (index == 0) restart();
    std::size_t have = 0;
    while (have < out.size()) {
      if (stagedFrom == stagedTo) {
        auto going = more();
        if (!going) return std::unexpected(going.error());
        if (!*going) return fail(text->changed());
        continue;
      }
      const std::size_t take = std::min(out.size() - have, stagedTo - stagedFrom);
      std::memcpy(out.data() + have, staged.data() + stagedFrom, take);
      have += take;
      stagedFrom += take;
    }
    return {};
  }
};

}  // namespace

CiphertextPieces ContainerText::ciphertext(std::string_view ciphertextB64) {
  State* st = state_.get();
  CiphertextPieces pieces;
  const json::LongString* ls = st->reader.longString(ciphertextB64);
  if (ls == nullptr) {
    // Short enough to have stayed in the stand-in: decoded whole here.
    auto bytes = std::make_shared<Result<SecretBytes>>(SecretBytes());
    pieces.Size = [bytes, ciphertextB64]() -> Result<std::uint64_t> {
      *bytes = base64DecodeSecret(ciphertextB64);
      if (!*bytes) return std::unexpected(bytes->error());
      return (*bytes)->size();
    };
    pieces.Fill = [bytes](std::size_t, std::uint64_t index, MutableByteView out) -> Status {
      std::memcpy(out.data(), (*bytes)->data() + index * openPiece, out.size());
      return {};
    };
    return pieces;
  }
  if (ls->plain) {
    auto source = std::make_shared<PlainCiphertext>();
    source->text = st;
    source->begin = ls->begin;
    source->length = ls->end - ls->begin;
    source->skimmed = st->unchecked && ls->begin < st->unchecked->first && ls->end == st->unchecked->second;
    pieces.Size = [source] { return source->size(); };
    pieces.Fill = [source](std::size_t, std::uint64_t index, MutableByteView out) {
      return source->fill(index, out);
    };
    return pieces;
  }
  auto source = std::make_shared<EscapedCiphertext>();
  source->text = st;
  source->begin = ls->begin;
  source->length = ls->end - ls->begin;
  pieces.InOrder = true;
  pieces.Size = [source] { return source->size(); };
  pieces.Fill = [source](std::size_t, std::uint64_t index, MutableByteView out) {
    return source->fill(index, out);
  };
  return pieces;
}

Result<Qorm2OpenedFile> openContainerFile(ContainerText& text, const Qorm2Container& record,
                                          ByteView masterKey, const std::string& outPath,
                                          const ProgressFn& progress, std::span<const FileId> keys) {
  const ReplaceOptions options = openedOutputOptions(text.id(), keys);
  std::optional<Result<Replacement>> output;
  OpenedSink sink;
  sink.Begin = [&]() -> Status {
    // Begun again, the temporary is emptied: what was written is dropped.
    if (!output) output = beginReplacement(outPath, options);
    if (!*output) return std::unexpected(output->error());
    return emptyFile((*output)->file());
  };
  sink.Write = [&](ByteView bytes) { return writeAll((*output)->file(), bytes); };

  // Progress goes on from the first read (readContainerText): the ciphertext's
  // text, and then for a hold the file's bytes it copies through on commit.
  const std::uint64_t base = text.size();
  std::uint64_t cipherTotal = base;
  auto releaseTotal = [&] { return output && *output && (**output).inPlace() ? base / 16 * 9 : 0; };
  const ProgressFn cipherProgress = [&](std::uint64_t done, std::uint64_t total) {
    cipherTotal = total / 3 * 4;
    text.showProgress(progress, done / 3 * 4, cipherTotal + releaseTotal());
  };
  auto opened =
      openQorm2Pieces(record, masterKey, text.ciphertext(record.CiphertextB64), sink, cipherProgress);
  // A skimmed text is what it looked like once the ciphertext it jumped over has
  // decoded whole, or else been checked: nothing is put in place before.
  const bool misread = text.misread();
  if (!opened || misread) {
    // A file that changed under the reads explains any failure best.
    if (auto s = text.unchanged(); !s) return std::unexpected(s.error());
    if (!opened) return std::unexpected(opened.error());
    return fail("read " + outPath + ": the text is to be read whole");  // the caller does (misread())
  }
  if (auto s = text.unchanged(); !s) return std::unexpected(s.error());
  const std::uint64_t all = cipherTotal + ((*output)->inPlace() ? opened->size : 0);
  if (auto s = (*output)->commit(
          [&](std::uint64_t released) { text.showProgress(progress, cipherTotal + released, all); });
      !s) {
    return std::unexpected(s.error());
  }
  text.showProgress(progress, all, all);
  return opened;
}

}  // namespace qorm2
