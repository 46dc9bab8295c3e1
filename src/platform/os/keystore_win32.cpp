// The per-user key store on Windows: a file protected with DPAPI, scope current user,
// no additional entropy, through crypt32's CryptProtectData and CryptUnprotectData in
// this process. These are the calls .NET's ProtectedData makes for scope CurrentUser
// (no CRYPTPROTECT_LOCAL_MACHINE, CRYPTPROTECT_UI_FORBIDDEN, no entropy), so the file
// holds the same blob either writes and opens with either: a key stored through
// PowerShell's ProtectedData.Protect loads here, and one stored here opens with
// ProtectedData.Unprotect. No other program is started, so no program of the same name
// anywhere can receive the key.
// The file is exactly the bytes CryptProtectData returns for the key's base64 text
// (no line feed), nothing before or after them. The program writes it like every other
// output: owner-only from the moment it exists, whatever the folder hands down, and
// renamed into place whole. A key stored before is never replaced: the rename never
// replaces, and the refusal comes before anything is protected.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/os/fileio.h"
#include "platform/os/files.h"
#include "platform/os/keystore.h"
#include "platform/os/keystore_path.h"
#include "platform/os/replace.h"
#include "platform/os/win32_text.h"

namespace qorm2 {
namespace {

// Scope CurrentUser is the absence of CRYPTPROTECT_LOCAL_MACHINE; DPAPI never asks the
// user anything (a console program has no window to ask in).
constexpr DWORD protectFlags = CRYPTPROTECT_UI_FORBIDDEN;

// A stored key is a few hundred bytes (the 44-byte text and DPAPI's header, salt and
// signature); anything far larger is not a key store, and is not read into memory whole.
constexpr std::size_t maxStoreBytes = 64 * 1024;

// LocalBlob owns the output of a crypt32 call, which crypt32 allocates with LocalAlloc.
// It is wiped before it is freed: after an unprotect it holds the key text.
class LocalBlob {
 public:
  LocalBlob() noexcept = default;
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (blob_.pbData == nullptr) return;
    SecureZeroMemory(blob_.pbData, blob_.cbData);
    LocalFree(blob_.pbData);
  }
  DATA_BLOB* out() noexcept { return &blob_; }
  ByteView view() const noexcept { return {blob_.pbData, blob_.cbData}; }

 private:
  DATA_BLOB blob_{0, nullptr};
};

// inputBlob describes bytes to crypt32, which only reads its input (the pointer is not
// const in its signature alone).
DATA_BLOB inputBlob(ByteView bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

std::string_view trimSpace(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// readStore reads the whole key-store file, of at most maxStoreBytes. Fails with
// "open <path>: ...", "read <path>: ..." or "<path>: too large for a key store".
Result<Bytes> readStore(const std::string& path) {
  auto file = openForRead(path);
  if (!file) return std::unexpected(file.error());
  Bytes content(maxStoreBytes + 1);
  auto got = readFill(*file, content);
  if (!got) return std::unexpected(got.error());
  if (*got > maxStoreBytes) return fail(path + ": too large for a key store");
  content.resize(*got);
  return content;
}

}  // namespace

std::string keyStorePath() {
  return keyStorePathFrom(win32::environmentValue(L"APPDATA"), win32::environmentValue(L"USERPROFILE"));
}

Result<SecretText> loadKeyFromOSKeychain() {
  const std::string path = keyStorePath();
  const std::string prefix = "failed to unprotect Windows DPAPI key (" + path + ")";
  auto sealed = readStore(path);
  if (!sealed) return std::unexpected(wrap(prefix, sealed.error()));
  DATA_BLOB in = inputBlob(*sealed);
  LocalBlob plain;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, protectFlags, plain.out())) {
    // Another user's store, one from another machine and a damaged one all end here.
    return std::unexpected(wrap(prefix, Error{win32::systemMessage(GetLastError())}));
  }
  return SecretText(trimSpace(asText(plain.view())));
}

Result<std::string> storeKeyInOSKeychain(std::string_view b64Key) {
  const std::string appData = win32::environmentValue(L"APPDATA");
  const std::string userProfile = win32::environmentValue(L"USERPROFILE");
  const std::string path = keyStorePathFrom(appData, userProfile);
  const std::string refusal = "refusing to replace the existing key " + path + ": move it away first";
  if (pathExists(path)) return fail(refusal);
  if (auto made = makeDirectories(keyStoreDirectoryFrom(appData, userProfile), 0700); !made) {
    return std::unexpected(made.error());
  }
  DATA_BLOB in = inputBlob(asBytes(b64Key));
  LocalBlob sealed;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, protectFlags, sealed.out())) {
    // No child, so no output of one: the parentheses stay empty.
    return fail("Windows DPAPI protect failed: " + win32::systemMessage(GetLastError()) + " ()");
  }
  // Never over a key stored in the meantime: the rename does not replace.
  ReplaceOptions options;
  options.Policy = CommitPolicy::NeverReplace;
  options.TakenMessage = refusal;
  auto file = beginReplacement(path, options);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeAll(file->file(), sealed.view()); !written) return std::unexpected(written.error());
  if (auto committed = file->commit(); !committed) return std::unexpected(committed.error());
  return "Windows DPAPI (" + path + ")";
}

}  // namespace qorm2
