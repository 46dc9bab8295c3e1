// inspect: what a file holds that can be read without a key, for every kind of
// file this program writes. A container, and any file that is no other kind,
// prints the container's header fields as read; the other kinds say what they
// are, which command takes them, and their own header fields.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cli/options.h"
#include "container/container.h"
#include "container/container_file.h"
#include "container/file_kind.h"
#include "diag/commands.h"
#include "platform/json/reader.h"
#include "platform/text/escape.h"
#include "pq/keyfiles.h"
#include "stream/stream.h"

namespace qorm2 {
namespace {

std::string kindLine(SealedKind kind) {
  return fmt::format("Kind: {} ({})\n", sealedKindName(kind), sealedKindUse(kind));
}

// containerLines are a container's header fields; prefix names them inside a bundle.
Result<std::string> containerLines(ContainerText& text, Qorm2Container& c, std::string_view prefix) {
  for (std::string_view* field : {&c.Format, &c.Cipher, &c.KDF, &c.AAD}) {
    if (auto s = text.resolve(*field); !s) return std::unexpected(s.error());
  }
  return fmt::format("{0}Format: {1} v{2}\n{0}Cipher: {3}\n{0}KDF: {4}\nPadded Bucket Bytes: {5}\nAAD: {6}\n",
                     prefix, escapeControls(c.Format), c.Version, escapeControls(c.Cipher),
                     escapeControls(c.KDF), c.PaddedBytes, escapeControls(c.AAD));
}

Result<std::string> describeContainer(ContainerText& text) {
  Qorm2Container c;
  if (auto s = readQorm2Container(text.document().root(), c); !s) return std::unexpected(s.error());
  return containerLines(text, c, "");
}

Result<std::string> describeBundle(ContainerText& text) {
  Cnsa2Bundle bundle;
  if (auto s = readCnsa2Bundle(text.document(), bundle); !s) return std::unexpected(s.error());
  for (std::string_view* field : {&bundle.Format, &bundle.Suite, &bundle.KEM, &bundle.KDF}) {
    if (auto s = text.resolve(*field); !s) return std::unexpected(s.error());
  }
  Qorm2Container c;
  if (auto s = readCnsa2BundleContainer(text.document(), bundle, c); !s) return std::unexpected(s.error());
  auto inner = containerLines(text, c, "Container ");
  if (!inner) return inner;
  return kindLine(SealedKind::Bundle) +
         fmt::format("Format: {}\nSuite: {}\nKEM: {}\nKDF: {}\n", escapeControls(bundle.Format),
                     escapeControls(bundle.Suite), escapeControls(bundle.KEM), escapeControls(bundle.KDF)) +
         *inner;
}

Result<std::string> describeStream(std::string_view head) {
  auto header = readStreamHeader(asBytes(head));
  if (!header) return std::unexpected(header.error());
  return kindLine(SealedKind::Stream) +
         fmt::format(
             "Format: QORM2-STREAM v2\nCipher: XChaCha20-Poly1305\nKDF: HKDF-SHA384\n"
             "Chunk Bytes: {}\nMetadata Bytes: {}\n",
             header->ChunkSize, header->MetaLength);
}

// A key file names its suite; its keys are not shown.
Result<std::string> describeKeyFile(SealedKind kind, std::string_view head) {
  std::string lines = kindLine(kind);
  if (kind == SealedKind::MasterKeyFile) return lines;
  auto document = json::parse(head);
  if (!document) return std::unexpected(document.error());
  std::string_view suite;
  if (document->root().kind == json::Kind::Object) {
    for (const json::Member& m : document->root().members()) {
      if (m.key == "suite" && m.value.kind == json::Kind::String) suite = m.value.text();
    }
  }
  return lines + fmt::format("Suite: {}\n", escapeControls(suite));
}

}  // namespace

int runInspect(CommandArgs args, Io& io) {
  OptionSet options("inspect", oneInputHint);
  std::string& in = options.addString("in", "Input .qorm2 file");
  if (auto status = options.parse(args, io)) return *status;
  if (in.empty()) return failWith(io, "-in is required", 2);

  // Read in pieces: only the fields printed are read again from the file.
  auto text = readContainerText(in, {}, false, std::nullopt);
  if (!text) return failWith(io, text.error().message);
  Result<std::string> lines;
  switch (text->kind()) {
    case SealedKind::Stream:
      lines = describeStream(text->head());
      break;
    case SealedKind::Bundle:
      lines = describeBundle(*text);
      break;
    case SealedKind::PublicKeyFile:
    case SealedKind::SecretKeyFile:
    case SealedKind::MasterKeyFile:
      lines = describeKeyFile(text->kind(), text->head());
      break;
    case SealedKind::Container:
    case SealedKind::Other:
      lines = describeContainer(*text);
      break;
  }
  if (!lines) return failWith(io, lines.error().message);
  writeText(io.out, *lines);
  return 0;
}

}  // namespace qorm2
