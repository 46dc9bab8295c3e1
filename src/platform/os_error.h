// Error texts for system calls, in the "<op> <path>: <reason>" shape the rest of the
// program prints ("open a.txt: no such file or directory"). Platform sources only.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qorm2 {

// osErrorText is the C library's text for errno value err, in lower case.
inline std::string osErrorText(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// pathError builds "<op> <path>: <reason>" for errno value err.
inline Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(osErrorText(err));
  return Error{std::move(text)};
}

}  // namespace qorm2
