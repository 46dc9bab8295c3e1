// Option sets: each command's named options, parsed with Go flag-package rules
// (one or two dashes, -name=value or -name value, bools never take the next
// argument, options end at the first non-option, "-" or "--"). No command with
// an option set takes other arguments: one left after the options is an error.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "cli/command.h"

namespace qorm2 {

// Hints for an argument left after the options, for the commands that take one -in.
inline constexpr const char* oneInputHint = "one -in per run";
inline constexpr const char* oneInputOrWatchHint = "one -in per run; use watch for folders";

class OptionSet {
 public:
  // hint, when given, follows the message about an argument left after the
  // options, in parentheses: what the user may have meant.
  explicit OptionSet(std::string name, std::string hint = {})
      : name_(std::move(name)), hint_(std::move(hint)) {}

  // addString, addInt and addBool define an option and return a reference to its
  // value (the default until parse sees the option), valid for the set's
  // lifetime. They cannot fail; a name must be defined only once per set.
  std::string& addString(std::string name, std::string help);
  std::int64_t& addInt(std::string name, std::int64_t defaultValue, std::string help);
  bool& addBool(std::string name, std::string help);

  // parse reads args up to the first non-option, "-" or "--" (which is
  // consumed). It returns nothing when the command should go on; after a help
  // request (-h or -help when not defined: option list on standard error) it
  // returns 0, after an option error (message and a line feed, then the option
  // list) it returns 2. The messages: "bad flag syntax: <arg>", "flag provided
  // but not defined: -<name>", "flag needs an argument: -<name>", "invalid
  // boolean value <q> for -<name>: parse error", "invalid value <q> for flag
  // -<name>: parse error" (or ": value out of range"), and for the first
  // argument left after the options "unexpected argument <q>" followed by
  // " (<hint>)" when the set has a hint; <q> is the value in Go's quoting.
  [[nodiscard]] std::optional<int> parse(CommandArgs args, Io& io);

  // writeOptionList writes "Usage of <name>:" and the options, sorted by name,
  // to standard error.
  void writeOptionList(Io& io) const;

 private:
  enum class Kind { String, Int, Bool };
  struct Option {
    std::string name;
    Kind kind = Kind::String;
    std::string help;
    std::int64_t intDefault = 0;
    std::string stringValue;
    std::int64_t intValue = 0;
    bool boolValue = false;
  };
  Option& addOption(std::string name, Kind kind, std::string help);

  std::string name_;
  std::string hint_;
  std::deque<Option> options_;
};

}  // namespace qorm2
