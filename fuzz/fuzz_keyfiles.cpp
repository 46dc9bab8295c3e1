// Key-file and bundle reading on fuzzed text. The first byte picks the reader:
// 0 public key file, 1 secret key file, 2 sealed bundle (plus a differential
// check: a bundle that reads writes back out and reads to the same fields),
// 3 master key file through resolveMasterKey.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/master_key.h"
#include "pq/keyfiles.h"

using namespace qorm2;

namespace {

void checkBundle(std::string_view text) {
  json::Document document;
  Cnsa2Bundle bundle;
  if (!parseCnsa2Bundle(text, document, bundle)) return;
  auto written = writeCnsa2Bundle(bundle);
  if (!written) {
    // Only the embedded container may be refused, and only when it is not JSON.
    if (!bundle.Container.empty()) std::abort();
    return;
  }
  json::Document again;
  Cnsa2Bundle back;
  if (!parseCnsa2Bundle(*written, again, back)) std::abort();
  if (back.Format != bundle.Format || back.Suite != bundle.Suite || back.KEM != bundle.KEM ||
      back.KDF != bundle.KDF || back.EphX25519PubB64 != bundle.EphX25519PubB64 ||
      back.MLKEM1024CTB64 != bundle.MLKEM1024CTB64) {
    std::abort();
  }
  auto twice = writeCnsa2Bundle(back);
  if (!twice || *twice != *written) std::abort();
}

void checkMasterKeyFile(std::string_view text) {
  static const std::string path = [] {
    const char* base = std::getenv("QORM2_FUZZ_TMP");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/key-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  auto key = resolveMasterKey("", path, false);
  if (key && key->size() != masterKeySize) std::abort();
  if (!key && key.error().message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      (void)readCnsa2PublicKeyFile(text);
      break;
    case 1:
      (void)readCnsa2SecretKeyFile(text);
      break;
    case 2:
      checkBundle(text);
      break;
    default:
      checkMasterKeyFile(text);
      break;
  }
  return 0;
}
