// Option sets: each command's named options, parsed with Go flag-package rules
// (one or two dashes, -name=value or -name value, bools never take the next
// argument, parsing stops at the first non-option, "-" or "--").
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "cli/command.h"

namespace qorm2 {

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  // addString, addInt and addBool define an option and return a reference to its
  // value (the default until parse sees the option), valid for the set's
  // lifetime. They cannot fail; a name must be defined only once per set.
  std::string& addString(std::string name, std::string help);
  std::int64_t& addInt(std::string name, std::int64_t defaultValue, std::string help);
  bool& addBool(std::string name, std::string help);

  // parse reads args up to the first non-option, "-" or "--". It returns nothing
  // when the command should go on; after a help request (-h or -help when not
  // defined: option list on standard error) it returns 0, after an option error
  // (message and a line feed, then the option list) it returns 2.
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
  std::deque<Option> options_;
};

}  // namespace qorm2
