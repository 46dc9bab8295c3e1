// Sets or clears one environment variable for a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace qorm2::test {

// EnvScope sets or clears one environment variable and restores it afterwards. On
// Windows it changes the process environment that GetEnvironmentVariable reads.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    old_ = get(name);
    set(name, value);
  }
  ~EnvScope() { set(name_, old_ ? old_->c_str() : nullptr); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
#ifdef _WIN32
  static std::optional<std::string> get(const char* name) {
    DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::string value(n, '\0');
    value.resize(GetEnvironmentVariableA(name, value.data(), n));
    return value;
  }
  static void set(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }
#else
  static std::optional<std::string> get(const char* name) {
    if (const char* old = std::getenv(name)) return std::string(old);
    return std::nullopt;
  }
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
#endif
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qorm2::test
