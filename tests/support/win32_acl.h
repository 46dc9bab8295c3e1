// Who may open a file or folder on Windows, read back from its DACL, for the
// owner-only checks. Under wine the DACL read back is made up from the Unix mode
// that the one set at creation was mapped to, so the same checks see the mode.
#pragma once

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qorm2::test {

inline bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) out += static_cast<char>(*p);  // SIDs are ASCII
  LocalFree(text);
  return out;
}

// processUserSid is the user of this process's token, read here on its own.
inline std::string processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  std::vector<std::uint8_t> buffer(256);
  DWORD size = 0;
  const BOOL ok =
      GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  CloseHandle(token);
  return ok ? sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : "?";
}

struct AceGrant {
  std::string Sid;
  ACCESS_MASK Mask;  // generic rights mapped to file rights
};

struct FileSecurity {
  std::string Error;  // not empty when it could not be read
  std::string Owner;
  bool Protected = false;
  std::vector<AceGrant> Allowed;  // the entries that apply to the object itself
};

inline FileSecurity readFileSecurity(const std::wstring& path) {
  FileSecurity out;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD need = 0;
  GetFileSecurityW(path.c_str(), what, nullptr, 0, &need);
  std::vector<std::uint8_t> buffer(need > 0 ? need : 1);
  if (!GetFileSecurityW(path.c_str(), what, buffer.data(), static_cast<DWORD>(buffer.size()), &need)) {
    out.Error = "GetFileSecurityW failed: " + std::to_string(GetLastError());
    return out;
  }
  PSECURITY_DESCRIPTOR sd = buffer.data();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.Protected = (control & SE_DACL_PROTECTED) != 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  out.Owner = sidText(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  if (!present || dacl == nullptr) {
    out.Error = "no DACL: everyone has full access";
    return out;
  }
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    ACCESS_MASK mask = ace->Mask;
    MapGenericMask(&mask, &mapping);
    out.Allowed.push_back({sidText(&ace->SidStart), mask});
  }
  return out;
}

// The groups every local user is in: none of them may be granted anything.
inline bool isBroadGroup(const std::string& sid) {
  for (const char* broad :
       {"S-1-1-0" /* Everyone */, "S-1-5-32-545" /* Users */, "S-1-5-11" /* Authenticated */,
        "S-1-5-4" /* Interactive */, "S-1-5-32-546" /* Guests */, "S-1-2-0" /* Local */}) {
    if (sid == broad) return true;
  }
  return false;
}

inline std::string describe(const FileSecurity& security) {
  std::string text = "owner " + security.Owner + (security.Protected ? ", protected:" : ", not protected:");
  for (const AceGrant& grant : security.Allowed) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "%#lx", static_cast<unsigned long>(grant.Mask));
    text += " " + grant.Sid + "=" + mask;
  }
  return text;
}

// grantsOnlyOwner checks what 0600 and 0700 stand for: the process user has full
// control and no broad group is granted anything; with publicRead (0644) Everyone
// may read but not change it. On Windows itself the DACL must also be protected
// and owned by the user; wine keeps neither and makes up what it reports.
inline ::testing::AssertionResult grantsOnlyOwner(const std::wstring& path, bool publicRead = false) {
  const FileSecurity security = readFileSecurity(path);
  if (!security.Error.empty()) return ::testing::AssertionFailure() << security.Error;
  const std::string user = processUserSid();
  ACCESS_MASK userRights = 0;
  bool everyoneReads = false;
  for (const AceGrant& grant : security.Allowed) {
    if (grant.Sid == user) userRights |= grant.Mask;
    if (!isBroadGroup(grant.Sid)) continue;
    constexpr ACCESS_MASK changes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                    WRITE_OWNER;
    if (publicRead && grant.Sid == "S-1-1-0" && (grant.Mask & changes) == 0) {
      everyoneReads = (grant.Mask & FILE_READ_DATA) != 0;
      continue;
    }
    return ::testing::AssertionFailure() << grant.Sid << " is granted access: " << describe(security);
  }
  if ((userRights & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
    return ::testing::AssertionFailure()
           << "the owner " << user << " lacks full control: " << describe(security);
  if (publicRead && !everyoneReads)
    return ::testing::AssertionFailure() << "Everyone cannot read it: " << describe(security);
  if (!underWine() && (!security.Protected || security.Owner != user))
    return ::testing::AssertionFailure()
           << "not a protected DACL owned by " << user << ": " << describe(security);
  return ::testing::AssertionSuccess();
}

}  // namespace qorm2::test
