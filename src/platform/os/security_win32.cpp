// Owner-only files and folders on Windows: the descriptor is written in the
// security descriptor language (SDDL) and handed over at creation, so there is
// no moment when the parent folder's inherited entries apply.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/win32_security.h"
#include "platform/os/win32_text.h"

namespace qorm2::win32 {

namespace {

struct ProcessUser {
  std::wstring sid;  // "S-1-5-21-...", empty when the token could not be read
  DWORD error = 0;
};

ProcessUser readProcessUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {{}, GetLastError()};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size > 0 ? size : sizeof(TOKEN_USER));
  const BOOL read =
      GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  const DWORD readError = GetLastError();
  CloseHandle(token);
  if (!read) return {{}, readError};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {{}, GetLastError()};
  }
  ProcessUser user{text, 0};
  LocalFree(text);
  return user;
}

// The token's user never changes while the process runs: read it once.
const ProcessUser& processUser() {
  static const ProcessUser user = readProcessUser();
  return user;
}

// othersRights is what the "others" bits of a POSIX mode give Everyone.
DWORD othersRights(unsigned mode) {
  DWORD rights = 0;
  if (mode & 04) rights |= FILE_GENERIC_READ;
  if (mode & 02) rights |= FILE_GENERIC_WRITE;
  if (mode & 01) rights |= FILE_GENERIC_EXECUTE;
  return rights;
}

Result<void*> buildDescriptor(unsigned mode, bool directory) {
  const ProcessUser& user = processUser();
  if (user.sid.empty()) return fail("read the process token: " + systemMessage(user.error));
  // O: the owner; D:P a protected DACL; OICI: handed down to files and folders within.
  const std::wstring inherit = directory ? L"OICI" : L"";
  std::wstring sddl = L"O:" + user.sid + L"D:P(A;" + inherit + L";FA;;;" + user.sid + L")";
  if (const DWORD rights = othersRights(mode); rights != 0) {
    std::wstring hex;
    for (DWORD v = rights; v != 0; v >>= 4) hex.insert(hex.begin(), L"0123456789abcdef"[v & 15]);
    sddl += L"(A;" + inherit + L";0x" + hex + L";;;WD)";
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return fail("build a security descriptor: " + systemMessage(GetLastError()));
  }
  return descriptor;
}

}  // namespace

Result<CreationSecurity> CreationSecurity::forFile(unsigned mode) {
  auto descriptor = buildDescriptor(mode, false);
  if (!descriptor) return std::unexpected(descriptor.error());
  return CreationSecurity(*descriptor);
}

Result<CreationSecurity> CreationSecurity::forDirectory(unsigned mode) {
  auto descriptor = buildDescriptor(mode, true);
  if (!descriptor) return std::unexpected(descriptor.error());
  return CreationSecurity(*descriptor);
}

}  // namespace qorm2::win32
