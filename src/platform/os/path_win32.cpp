// Paths for the wide file API. A path in the extended-length form (\\?\) skips
// the system's MAX_PATH limit and its own parsing, so it is cleaned here first
// by GetFullPathNameW, the same routine that parses every other path.
#include <windows.h>

#include <array>
#include <cctype>
#include <string>

#include "platform/os/path_rules.h"
#include "platform/os/win32_path.h"
#include "platform/os/win32_text.h"

namespace qorm2::win32 {

namespace {

bool startsWithPrefix(std::wstring_view path) {
  return path.size() >= 4 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
         (path[2] == L'?' || path[2] == L'.') && (path[3] == L'\\' || path[3] == L'/');
}

}  // namespace

bool isDeviceName(std::string_view path) {
  using pathrules::windowsStyle;
  if (path.size() >= 4 && pathrules::isSeparator(path[0], windowsStyle) &&
      pathrules::isSeparator(path[1], windowsStyle) && path[2] == '.' &&
      pathrules::isSeparator(path[3], windowsStyle)) {
    return true;
  }
  std::string name = pathrules::baseName(path, windowsStyle);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::array<const char*, 6> fixed = {"CON", "NUL", "PRN", "AUX", "CONIN$", "CONOUT$"};
  for (const char* f : fixed) {
    if (name == f) return true;
  }
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
         name[3] <= '9';
}

std::wstring extendedPath(std::wstring full) {
  if (startsWithPrefix(full)) return full;
  if (full.size() >= 3 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

std::wstring fsPath(std::string_view path) {
  std::wstring wide = widen(path);
  if (wide.empty() || startsWithPrefix(wide) || isDeviceName(path)) return wide;
  // Two calls: the first gives the length, the second fills (a path of any length).
  const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return wide;  // the call that uses it reports what is wrong with it
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return wide;
  full.resize(got);
  return extendedPath(std::move(full));
}

}  // namespace qorm2::win32
