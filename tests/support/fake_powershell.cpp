// A stand-in for Windows PowerShell in the key-store tests under wine, which has no real
// one. Installed at %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe inside a
// private wine prefix, it checks what the key store hands a child: the arguments
// "-NoProfile", "-NonInteractive", "-Command" and one fixed script that uses ProtectedData
// with scope CurrentUser and no entropy; the key text (storing) or the path (loading) on
// standard input and nowhere on the command line. It "protects" with a reversible
// transform (a marker, then the bytes reversed and XORed with 0x5A), so the tests can see
// that the file does not hold the key text, and hands the result back in base64 as the
// store script does. QORM2_FAKE_POWERSHELL_FAIL=<n> makes it print a line on standard
// output and one on standard error and exit with status n.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr char marker[] = "FAKE-DPAPI:";

// Every refusal exits with 90 and says why on standard error.
[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "fake powershell: %s\n", why.c_str());
  std::exit(90);
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<std::size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string readLine(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string transform(std::string bytes) {
  std::string out(bytes.rbegin(), bytes.rend());
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wide == nullptr || argc != 5) refuse("expected 4 arguments, got " + std::to_string(argc - 1));
  const std::string commandLine = narrow(GetCommandLineW());
  if (narrow(wide[1]) != "-NoProfile" || narrow(wide[2]) != "-NonInteractive" ||
      narrow(wide[3]) != "-Command") {
    refuse("unexpected options: " + commandLine);
  }
  const std::string script = narrow(wide[4]);
  if (!contains(script, "Add-Type -AssemblyName System.Security") ||
      !contains(script, "[System.Security.Cryptography.DataProtectionScope]::CurrentUser") ||
      !contains(script, "$null, [System.Security.Cryptography.DataProtectionScope]")) {
    refuse("the script does not use ProtectedData with scope CurrentUser and no entropy");
  }
  const bool storing = contains(script, "ProtectedData]::Protect(");
  const bool loading = contains(script, "ProtectedData]::Unprotect(");
  if (storing == loading) refuse("the script neither protects nor unprotects");

  if (const char* code = std::getenv("QORM2_FAKE_POWERSHELL_FAIL"); code != nullptr && *code != '\0') {
    std::printf("told to fail\n");
    std::fflush(stdout);
    std::fprintf(stderr, "on standard error\n");
    return std::atoi(code);
  }

  std::setvbuf(stdin, nullptr, _IONBF, 0);
  if (storing) {
    const std::string key = readLine(stdin);
    if (key.empty()) refuse("no key text on standard input");
    if (contains(commandLine, key)) refuse("key on the command line");
    if (!contains(script, "ToBase64String($sealed)")) refuse("the store script does not hand the bytes back");
    const std::string sealed = base64(marker + transform(key));
    std::fwrite(sealed.data(), 1, sealed.size(), stdout);
    return 0;
  }
  const std::string path = readLine(stdin);
  if (path.empty()) refuse("no path on standard input");
  if (contains(commandLine, path)) refuse("path on the command line");
  std::ifstream in(widen(path).c_str(), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "Could not find file '%s'.\n", path.c_str());
    return 1;
  }
  std::string sealed{std::istreambuf_iterator<char>(in), {}};
  if (sealed.rfind(marker, 0) != 0) {
    std::fprintf(stderr, "The data is invalid.\n");
    return 1;
  }
  const std::string plain = transform(sealed.substr(sizeof marker - 1));
  std::fwrite(plain.data(), 1, plain.size(), stdout);
  return 0;
}
