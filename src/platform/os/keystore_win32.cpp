// The per-user key store on Windows: a file protected with DPAPI (scope CurrentUser,
// no additional entropy), reached through Windows PowerShell. The key text (storing)
// and the path (loading) travel on the child's standard input, never on its command
// line or in the script, so quotes, "$" or other characters that PowerShell treats
// specially in a path are inert. PowerShell is started by its absolute path under the system
// directory, so no program of the same name in the working directory or on PATH runs.
// Storing, the child hands the protected bytes back (as base64) and the program
// writes the file itself, like every other output: owner-only from the moment it
// exists, whatever the folder hands down, and renamed into place whole. A key stored
// before is never replaced: the rename never replaces, and the refusal comes
// before PowerShell is even started.
#include <windows.h>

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
#include "platform/text/base64.h"

namespace qorm2 {
namespace {

// Both scripts read their lines from standard input as UTF-8 (the console code page
// would mangle non-ASCII paths) and exit 1 on any failure. They contain no double
// quote, so they survive the command-line quoting below unchanged.
constexpr std::wstring_view loadScript =
    L"$ErrorActionPreference = 'Stop'; "
    L"try { "
    L"Add-Type -AssemblyName System.Security; "
    L"$in = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), "
    L"(New-Object System.Text.UTF8Encoding($false))); "
    L"$path = $in.ReadLine(); "
    L"$sealed = [System.IO.File]::ReadAllBytes($path); "
    L"$plain = [System.Security.Cryptography.ProtectedData]::Unprotect($sealed, $null, "
    L"[System.Security.Cryptography.DataProtectionScope]::CurrentUser); "
    L"[Console]::Out.Write([System.Text.Encoding]::UTF8.GetString($plain)); "
    L"[Console]::Out.Flush(); "
    L"exit 0 "
    L"} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }";

constexpr std::wstring_view storeScript =
    L"$ErrorActionPreference = 'Stop'; "
    L"try { "
    L"Add-Type -AssemblyName System.Security; "
    L"$in = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), "
    L"(New-Object System.Text.UTF8Encoding($false))); "
    L"$key = $in.ReadLine(); "
    L"$plain = [System.Text.Encoding]::UTF8.GetBytes($key); "
    L"$sealed = [System.Security.Cryptography.ProtectedData]::Protect($plain, $null, "
    L"[System.Security.Cryptography.DataProtectionScope]::CurrentUser); "
    L"[Array]::Clear($plain, 0, $plain.Length); "
    L"[Console]::Out.Write([System.Convert]::ToBase64String($sealed)); "
    L"[Console]::Out.Flush(); "
    L"exit 0 "
    L"} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }";

class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const noexcept { return h_; }
  HANDLE* out() noexcept { return &h_; }
  bool valid() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() noexcept {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

enum class StderrTo { Discard, Stdout };

struct ChildRun {
  DWORD exitCode = 0;
  std::string output;
};

std::wstring powershellPath() {
  wchar_t system[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  return std::wstring(system, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// runPowerShell starts PowerShell with the fixed script, writes input to its standard
// input, captures its standard output (and standard error too, when asked), and waits
// for it. Fails only when the child cannot be run at all.
Result<ChildRun> runPowerShell(std::wstring_view script, std::string_view input, StderrTo stderrTo) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle inRead, inWrite, outRead, outWrite, nul;
  if (!CreatePipe(inRead.out(), inWrite.out(), &inherit, 0) ||
      !CreatePipe(outRead.out(), outWrite.out(), &inherit, 0)) {
    return fail("create pipe: " + win32::systemMessage(GetLastError()));
  }
  // Our own ends must not leak into the child, or its input never ends.
  SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  HANDLE childErr = outWrite.get();
  if (stderrTo == StderrTo::Discard) {
    *nul.out() = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!nul.valid()) return fail("open NUL: " + win32::systemMessage(GetLastError()));
    childErr = nul.get();
  }

  const std::wstring exe = powershellPath();
  std::wstring commandLine = L"\"" + exe + L"\" -NoProfile -NonInteractive -Command \"";
  commandLine.append(script);
  commandLine += L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead.get();
  startup.hStdOutput = outWrite.get();
  startup.hStdError = childErr;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return fail("start " + win32::narrow(exe) + ": " + win32::systemMessage(GetLastError()));
  }
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  // The child holds its own copies now; ours would keep the pipes open forever.
  inRead.reset();
  outWrite.reset();
  nul.reset();

  // The input is one short line, far below the pipe's buffer, so writing it all
  // before reading cannot deadlock.
  std::size_t written = 0;
  while (written < input.size()) {
    DWORD n = 0;
    if (!WriteFile(inWrite.get(), input.data() + written, static_cast<DWORD>(input.size() - written), &n,
                   nullptr)) {
      break;  // the child went away; its exit status tells why
    }
    written += n;
  }
  inWrite.reset();

  ChildRun run;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(outRead.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    run.output.append(buffer, n);
  }
  WaitForSingleObject(processHandle.get(), INFINITE);
  if (!GetExitCodeProcess(processHandle.get(), &run.exitCode)) {
    return fail("wait for powershell: " + win32::systemMessage(GetLastError()));
  }
  return run;
}

std::string trimSpace(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::string exitStatusText(DWORD code) { return "exit status " + std::to_string(code); }

}  // namespace

std::string keyStorePath() {
  return keyStorePathFrom(win32::environmentValue(L"APPDATA"), win32::environmentValue(L"USERPROFILE"));
}

Result<SecretText> loadKeyFromOSKeychain() {
  const std::string path = keyStorePath();
  const std::string prefix = "failed to unprotect Windows DPAPI key (" + path + ")";
  auto run = runPowerShell(loadScript, path + "\n", StderrTo::Discard);
  if (!run) return std::unexpected(wrap(prefix, run.error()));
  if (run->exitCode != 0) return std::unexpected(wrap(prefix, Error{exitStatusText(run->exitCode)}));
  std::string trimmed = trimSpace(run->output);
  SecretText key(trimmed);
  wipeText(trimmed);
  wipeText(run->output);
  return key;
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
  SecretText input(b64Key);
  input.str().push_back('\n');
  auto run = runPowerShell(storeScript, input.view(), StderrTo::Stdout);
  if (!run) return fail("Windows DPAPI protect failed: " + run.error().message + " ()");
  const std::string output = trimSpace(run->output);
  if (run->exitCode != 0) {
    return fail("Windows DPAPI protect failed: " + exitStatusText(run->exitCode) + " (" + output + ")");
  }
  auto sealed = base64Decode(output);
  if (!sealed || sealed->empty()) {
    return fail("Windows DPAPI protect failed: no protected data in its output (" + output + ")");
  }
  // Never over a key stored in the meantime: the rename does not replace.
  ReplaceOptions options;
  options.Policy = CommitPolicy::NeverReplace;
  options.TakenMessage = refusal;
  auto file = beginReplacement(path, options);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeAll(file->file(), *sealed); !written) return std::unexpected(written.error());
  if (auto committed = file->commit(); !committed) return std::unexpected(committed.error());
  return "Windows DPAPI (" + path + ")";
}

}  // namespace qorm2
