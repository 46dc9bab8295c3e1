// seal and unseal.
#include "container/commands.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "cli/key_options.h"
#include "cli/master_key.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "container/container.h"
#include "container/container_file.h"
#include "container/passphrase.h"
#include "platform/os/files.h"
#include "platform/os/replace.h"
#include "platform/text/escape.h"

namespace qorm2 {

namespace {

// resultStream is where a result line goes: standard error when standard
// output carries the data, so that the two never mix.
std::FILE* resultStream(Io& io, const std::string& outPath) {
  return writesStandardOutput(outPath) ? io.err : io.out;
}

}  // namespace

int runSeal(CommandArgs args, Io& io) {
  OptionSet options("seal", oneInputOrWatchHint);
  std::string& in = options.addString("in", "Input file path");
  std::string& out = options.addString("out", "Output .qorm2 path (default: <in>.qorm2)");
  const KeyOptions keys = addKeyOptions(options, KeyOptionHelp::Container);
  std::string& pass = options.addString("pass", "Derive key via Argon2id13 passphrase");
  bool& passStdin = options.addBool("pass-stdin", "Read passphrase from stdin");
  std::int64_t& bucket = options.addInt("bucket", defaultPadBucket, "Fixed metadata padding bucket bytes");
  bool& fips = options.addBool("fips", "Use AES-256-GCM-FIPS + HKDF-SHA384");
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty()) return failWith(io, "-in is required", 2);
  if (in == standardStreamPath && out.empty()) return failWith(io, "-out is required with -in -", 2);
  if (in == standardStreamPath && passStdin)
    return failWith(io, "-in - and -pass-stdin both read standard input", 2);
  const std::string outPath = out.empty() ? in + ".qorm2" : out;
  // A container sealed over its own key is lost with everything sealed under that key.
  const std::vector<FileId> keyFiles = keys.keyFiles();
  if (auto s = refuseKeyDestination(outPath, keyFiles); !s) return failWith(io, s.error().message);
  // A named destination that cannot be written is refused before anything is
  // read or asked for (one beside the input is judged with the input).
  if (auto s = out.empty() ? Status{} : checkSealDestination(out); !s) return failWith(io, s.error().message);

  // The file is read as it is sealed; only its size and first bytes are needed now.
  auto input = openSealInput(in);
  if (!input) return failWith(io, input.error().message);

  // A passphrase, when given, wins over every key option.
  SecretBytes masterKey;
  std::optional<PassphraseKey> passphraseKey;
  const std::string filename = baseName(in);
  SealOptions sealOptions{filename, bucket, std::nullopt};
  if (!pass.empty() || passStdin) {
    auto passphrase = readPassphrase(pass, passStdin, io, PassphraseEntry::Confirmed);
    if (!passphrase) return failWith(io, passphrase.error().message);
    auto derived = newPassphraseKey(passphrase->view());
    if (!derived) return failWith(io, derived.error().message);
    passphraseKey = std::move(*derived);
    sealOptions.Passphrase = passphraseRecord(*passphraseKey);
  } else {
    auto resolved = keys.resolve();
    if (!resolved) return failWith(io, resolved.error().message);
    masterKey = std::move(*resolved);
  }
  const ByteView key = passphraseKey ? passphraseKey->key.view() : masterKey.view();

  auto seal = prepareQorm2Seal(input->size(), input->head(), key, sealOptions, fips);
  if (!seal) return failWith(io, seal.error().message);
  ProgressLine progress(io.err);
  auto written = writeSealFile(*seal, *input, outPath, progress.fn(), keyFiles);
  progress.clear();
  if (!written) return failWith(io, written.error().message);
  writeText(resultStream(io, outPath), fmt::format("Sealed {} -> {} ({} bytes)\n", escapeControls(in),
                                                   escapeControls(outPath), seal->textSize()));
  return 0;  // the key and the buffers that held plaintext are wiped by their destructors
}

namespace {

// UnsealRun is one reading of an unseal's container. A large container's
// ciphertext is skimmed over on the first reading and checked as it is opened;
// a text that does not turn out as it looked is read again whole
// (ContainerText::misread), before anything is reported or asked for. The key
// options are resolved once whatever the readings: a key file may be a pipe.
struct UnsealRun {
  const std::string& in;
  const std::string& out;
  const KeyOptions& keys;
  const std::vector<FileId>& keyFiles;
  const std::string& pass;
  bool passStdin;
  Io& io;
  std::optional<Result<SecretBytes>> resolved;

  // once returns the command's status, or nothing to read the text again whole.
  std::optional<int> once(bool skim) {
    ProgressLine progress(io.err);
    auto text = readContainerText(in, progress.fn(), skim);
    progress.clear();
    if (!text) return failWith(io, text.error().message);
    auto failed = [&](const Error& error) -> std::optional<int> {
      if (text->misread()) return std::nullopt;
      return failWith(io, error.message);
    };
    Qorm2Container container;
    if (auto s = readQorm2Container(text->document().root(), container); !s) return failed(s.error());
    if (auto s = text->resolveContainer(container); !s) return failed(s.error());

    // The container alone decides: a recorded Argon2id salt means a passphrase.
    SecretBytes derivedKey;
    ByteView masterKey;
    if (!container.KDFSaltB64.empty()) {
      if (text->misread()) return std::nullopt;  // nobody is asked for a passphrase before the text is known
      auto passphrase = readPassphrase(pass, passStdin, io);
      if (!passphrase) return failWith(io, passphrase.error().message);
      auto derived = passphraseKeyFor(passphrase->view(), container);
      if (!derived) return failWith(io, derived.error().message);
      derivedKey = std::move(*derived);
      masterKey = derivedKey.view();
    } else {
      if (keys.KeyChain && text->misread()) return std::nullopt;  // nor the key store asked
      if (!resolved) resolved = keys.resolve();
      if (!*resolved) return failed(resolved->error());
      masterKey = (*resolved)->view();
    }

    auto opened = openContainerFile(*text, container, masterKey, out, progress.fn(), keyFiles);
    progress.clear();
    if (!opened) return failed(opened.error());
    // The recorded name comes from whoever sealed the file: never let it drive the terminal.
    writeText(resultStream(io, out),
              fmt::format("Unsealed {} -> {} (orig_filename={}, {} bytes)\n", escapeControls(in),
                          escapeControls(out), escapeControls(opened->meta.Filename), opened->size));
    return 0;
  }
};

}  // namespace

int runUnseal(CommandArgs args, Io& io) {
  OptionSet options("unseal", oneInputHint);
  std::string& in = options.addString("in", "Input .qorm2 file");
  std::string& out = options.addString("out", "Output plaintext path");
  const KeyOptions keys = addKeyOptions(options, KeyOptionHelp::Container);
  std::string& pass = options.addString("pass", "Argon2id13 passphrase");
  bool& passStdin = options.addBool("pass-stdin", "Read passphrase from stdin");
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty() || out.empty()) return failWith(io, "-in and -out are required", 2);
  if (in == standardStreamPath && passStdin)
    return failWith(io, "-in - and -pass-stdin both read standard input", 2);
  const std::vector<FileId> keyFiles = keys.keyFiles();
  if (auto s = refuseKeyDestination(out, keyFiles); !s) return failWith(io, s.error().message);
  // A destination that cannot be written is refused before anything is read or asked for.
  if (auto s = checkOpenDestination(out); !s) return failWith(io, s.error().message);

  UnsealRun run{in, out, keys, keyFiles, pass, passStdin, io, std::nullopt};
  if (auto status = run.once(true)) return *status;
  return run.once(false).value_or(1);  // read whole, the text is what it looked like
}

}  // namespace qorm2
