// Errors travel as values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qorm2 {

// Error carries the text a user sees: lower case, no final full stop.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Status is the Result of an operation that yields nothing but success.
using Status = Result<void>;

// fail makes the error side of any Result: `return fail("corrupt chunk frame");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// wrap puts a fixed prefix before an inner error: "prefix: inner text".
inline Error wrap(std::string_view prefix, const Error& inner) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.message.size());
  text.append(prefix).append(": ").append(inner.message);
  return Error{std::move(text)};
}

}  // namespace qorm2
