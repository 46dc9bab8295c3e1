// pq-keygen, pq-seal, pq-unseal and pq-coproc.
#include "pq/commands.h"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <vector>

#include "cli/key_files.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "container/container_file.h"
#include "platform/os/files.h"
#include "platform/os/replace.h"
#include "platform/text/escape.h"
#include "pq/bundle.h"
#include "pq/coproc.h"
#include "pq/hybrid.h"
#include "pq/keyfiles.h"

namespace qorm2 {

int runPqKeygen(CommandArgs args, Io& io) {
  OptionSet options("pq-keygen", "save the pair with -out <prefix>");
  std::string& out =
      options.addString("out", "Optional output file prefix (<prefix>.pub.json / <prefix>.sec.json)");
  if (auto status = options.parse(args, io)) return *status;
  // "-" is the standard output for every other -out, but a pair is two files.
  if (out == standardStreamPath)
    return failWith(io,
                    "-out - is not a file prefix: a key pair needs one for <prefix>.pub.json and "
                    "<prefix>.sec.json",
                    2);

  auto keys = cnsa2KeygenKEM();
  if (!keys) return failWith(io, keys.error().message);
  const std::string pubDoc = writeCnsa2PublicKeyFile(keys->XPub, keys->MLPub);
  if (!out.empty()) {
    const SecretText secDoc = writeCnsa2SecretKeyFile(keys->XSec, keys->MLSec);
    // Both or neither, never over an old key; the public key lands last, so a public
    // key on disk always has its secret half beside it.
    const NewKeyFile pair[] = {{out + ".sec.json", asBytes(secDoc.view()), 0600},
                               {out + ".pub.json", asBytes(pubDoc), 0644}};
    if (auto s = saveNewKeyFiles(pair); !s) return failWith(io, s.error().message);
    writeText(io.out, fmt::format("Saved CNSA 2.0 Hybrid keys: {}.pub.json & {}.sec.json\n", out, out));
  } else {
    // A secret key printed to a terminal or a log is as good as published, so
    // without a place to save it the pair's secret half is dropped.
    writeText(io.out, pubDoc);
    writeText(io.out, "\n");
    writeText(io.err, "secret key discarded: use -out <prefix> to save the key pair\n");
  }
  keys->MLSec.reset();
  keys->XSec.reset();
  return 0;
}

int runPqSeal(CommandArgs args, Io& io) {
  OptionSet options("pq-seal", oneInputHint);
  std::string& in = options.addString("in", "Input file");
  std::string& pub = options.addString("pub", "Recipient .pub.json");
  std::string& out = options.addString("out", "Output .cnsa2.qorm2");
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty() || pub.empty()) return failWith(io, "-in and -pub are required", 2);
  if (in == standardStreamPath && out.empty()) return failWith(io, "-out is required with -in -", 2);
  const std::string outPath = out.empty() ? in + ".cnsa2.qorm2" : out;
  const std::vector<FileId> keyFiles = existingFileIds(pub);
  if (auto s = refuseKeyDestination(outPath, keyFiles); !s) return failWith(io, s.error().message);
  // A named destination that cannot be written is refused before anything is
  // read or asked for (one beside the input is judged with the input).
  if (auto s = out.empty() ? Status{} : checkSealDestination(out); !s) return failWith(io, s.error().message);

  // The file is read as it is sealed; only its size and first bytes are needed now.
  auto input = openSealInput(in);
  if (!input) return failWith(io, input.error().message);
  auto pubText = readKeyFile(pub);
  if (!pubText) return failWith(io, pubText.error().message);
  auto recipient = readCnsa2PublicKeyFile(asText(*pubText));
  if (!recipient) return failWith(io, recipient.error().message);

  ProgressLine progress(io.err);
  auto sealed = sealCnsa2BundleFile(*input, baseName(in), *recipient, outPath, progress.fn(), keyFiles);
  progress.clear();
  if (!sealed) return failWith(io, sealed.error().message);
  // The result line goes to standard error when standard output carries the bundle.
  writeText(writesStandardOutput(outPath) ? io.err : io.out,
            fmt::format("PQ-Sealed {} -> {} (X25519 + ML-KEM-1024)\n", escapeControls(in),
                        escapeControls(outPath)));
  return 0;  // the hybrid key and the buffers that held plaintext are wiped by their destructors
}

namespace {

// PqUnsealRun is one reading of a bundle, as an unseal's (container/commands.cpp):
// the first skims over the ciphertext, and one whose text does not turn out as
// it looked gives way to a reading of the whole. The secret key file is read once.
struct PqUnsealRun {
  const std::string& in;
  const std::string& sec;
  const std::string& out;
  const std::vector<FileId>& keyFiles;
  Io& io;
  std::optional<Result<SecretBytes>> secText;

  std::optional<int> once(bool skim) {
    ProgressLine progress(io.err);
    auto text = readContainerText(in, progress.fn(), skim, SealedKind::Bundle);
    progress.clear();
    if (!text) return failWith(io, text.error().message);
    auto failed = [&](const Error& error) -> std::optional<int> {
      if (text->misread()) return std::nullopt;
      return failWith(io, error.message);
    };
    Cnsa2Bundle bundle;
    if (auto s = readCnsa2Bundle(text->document(), bundle); !s) return failed(s.error());
    for (std::string_view* field : {&bundle.Format, &bundle.Suite, &bundle.KEM, &bundle.KDF,
                                    &bundle.EphX25519PubB64, &bundle.MLKEM1024CTB64}) {
      if (auto s = text->resolve(*field); !s) return failed(s.error());
    }

    if (!secText) secText = readKeyFile(sec);
    if (!*secText) return failed(secText->error());
    auto recipient = readCnsa2SecretKeyFile(asText(**secText));
    if (!recipient) return failed(recipient.error());
    auto key = decapsulateCnsa2Bundle(bundle, *recipient);
    if (!key) return failed(key.error());
    Qorm2Container record;
    if (auto s = readCnsa2BundleContainer(text->document(), bundle, record); !s) return failed(s.error());
    if (auto s = text->resolveContainer(record); !s) return failed(s.error());
    // Nothing unauthenticated reaches the output's name (openContainerFile).
    auto opened = openContainerFile(*text, record, *key, out, progress.fn(), keyFiles);
    progress.clear();
    if (!opened) return failed(opened.error());
    // The recorded name comes from whoever sealed the file: never let it drive the terminal.
    // The result line goes to standard error when standard output carries the file.
    writeText(writesStandardOutput(out) ? io.err : io.out,
              fmt::format("PQ-Unsealed {} -> {} (orig_filename={})\n", escapeControls(in),
                          escapeControls(out), escapeControls(opened->meta.Filename)));
    key->reset();
    recipient->MLSec.reset();
    recipient->XSec.reset();
    return 0;
  }
};

}  // namespace

int runPqUnseal(CommandArgs args, Io& io) {
  OptionSet options("pq-unseal", oneInputHint);
  std::string& in = options.addString("in", "Input .cnsa2.qorm2");
  std::string& sec = options.addString("sec", "Recipient .sec.json");
  std::string& out = options.addString("out", "Output plaintext path");
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty() || sec.empty() || out.empty()) return failWith(io, "-in, -sec, and -out are required", 2);
  // A destination that cannot be written is refused before anything is read.
  if (auto s = checkOpenDestination(out); !s) return failWith(io, s.error().message);

  const std::vector<FileId> keyFiles = existingFileIds(sec);
  if (auto s = refuseKeyDestination(out, keyFiles); !s) return failWith(io, s.error().message);

  PqUnsealRun run{in, sec, out, keyFiles, io, std::nullopt};
  if (auto status = run.once(true)) return *status;
  return run.once(false).value_or(1);  // read whole, the text is what it looked like
}

// pq-coproc takes no options; whatever follows the command word is ignored. It
// answers on standard output only, whatever happens: never a byte on standard error.
int runPqCoproc(CommandArgs, Io& io) {
  CoprocAnswer answer;
  try {
    auto request = readAllText<SecretText::String>(io.in);  // secret keys travel in some requests
    answer = request ? answerCoproc(*request) : refuseCoproc(request.error().message);
  } catch (const std::bad_alloc&) {
    answer = refuseCoproc("out of memory");
  }
  std::fwrite(answer.Line.data(), 1, answer.Line.size(), io.out);  // a failed write is not reported
  std::fflush(io.out);
  return answer.Ok ? 0 : 1;
}

}  // namespace qorm2
