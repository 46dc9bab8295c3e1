/*
 * Turns a command's words into typed values that the command reads through references. The command
 * first declares its options, each stored in a deque whose elements stay put as it grows, and then
 * calls parse, which writes into that same storage. Integer text passes through parseInt64 for the
 * sign and range, parseUnsigned for the base and digits, and underscoreOk for separators. A failed
 * parse does not undo options set earlier, so the values count only when parse returns nothing.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/text/quote.h"

namespace qorm2 {

namespace {

enum class IntError { None, Syntax, Range };

// Setting bit 0x20 folds ASCII capitals to small letters. Other characters may change too, but
// none of them lands in a to z, so the letter checks below stay exact.
char lower(char c) { return static_cast<char>(c | 0x20); }

// underscoreOk accepts "_" only between digits, or between a base prefix and a
// digit ("0x_1f", "4_096"); text is the number without its sign.
bool underscoreOk(std::string_view text) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'z')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // A digit or prefix must come just before, so "_1" and "1__0" both fail here.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "10_", has no digit after it.
  return saw != '_';
}

// parseUnsigned reads the magnitude with the base taken from its prefix. An
// overflow is reported as soon as it happens, before later characters are looked at.
IntError parseUnsigned(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return IntError::Syntax;
  const std::string_view whole = text;
  unsigned base = 10;
  // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal case,
  // where x is no octal digit and gives Syntax. "0" alone leaves no digits and yields 0, "010"
  // yields 8, and "08" is a syntax error.
  if (text[0] == '0') {
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 16 that is 2^60.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : text) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return IntError::Syntax;
    }
    if (digit >= base) return IntError::Syntax;
    if (n >= cutoff) return IntError::Range;
    n *= base;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 plus 6 becomes
    // 0, which is less than n.
    std::uint64_t next = n + digit;
    if (next < n) return IntError::Range;
    n = next;
  }
  // The check needs the text with its prefix, since the underscore in "0x_1f" is valid only
  // because of what precedes it.
  if (underscores && !underscoreOk(whole)) return IntError::Syntax;
  value = n;
  return IntError::None;
}

// parseInt64 reads a signed 64-bit integer with an optional sign and a base
// prefix (0x, 0o, 0b, or a leading 0 for octal), like Go's ParseInt(s, 0, 64).
IntError parseInt64(std::string_view text, std::int64_t& value) {
  if (text.empty()) return IntError::Syntax;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  IntError error = parseUnsigned(text, magnitude);
  if (error == IntError::Syntax) return error;
  // The negative side reaches one further: a magnitude of 2^63 is accepted with a minus sign and
  // is out of range without one.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (error == IntError::Range || (!negative && magnitude >= limit) || (negative && magnitude > limit)) {
    return IntError::Range;
  }
  // Negating while still unsigned avoids signed overflow for the lowest value, where 0 - 2^63
  // wraps to 2^63 and converts to the minimum.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntError::None;
}

// parseBool accepts exactly the spellings Go's ParseBool does.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

OptionSet::Option& OptionSet::addOption(std::string name, Kind kind, std::string help) {
  Option& option = options_.emplace_back();
  option.name = std::move(name);
  option.kind = kind;
  option.help = std::move(help);
  return option;
}

std::string& OptionSet::addString(std::string name, std::string help) {
  return addOption(std::move(name), Kind::String, std::move(help)).stringValue;
}

std::int64_t& OptionSet::addInt(std::string name, std::int64_t defaultValue, std::string help) {
  Option& option = addOption(std::move(name), Kind::Int, std::move(help));
  // The default is kept apart because parse overwrites intValue, and the option list must still
  // show the original.
  option.intDefault = option.intValue = defaultValue;
  return option.intValue;
}

bool& OptionSet::addBool(std::string name, std::string help) {
  return addOption(std::move(name), Kind::Bool, std::move(help)).boolValue;
}

std::optional<int> OptionSet::parse(CommandArgs args, Io& io) {
  auto usageError = [&](const std::string& message) {
    writeText(io.err, message);
    writeText(io.err, "\n");
    writeOptionList(io);
    return 2;
  };
  // Names after the options would be dropped silently (a shell's "-in *.txt"
  // seals one file and ignores the rest): the first one is an error.
  auto unexpected = [&](const std::string& arg) {
    std::string message = "unexpected argument " + quoteGoString(arg);
    if (!hint_.empty()) message += " (" + hint_ + ")";
    return usageError(message);
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // Also catches an empty argument and a lone "-".
    if (arg.size() < 2 || arg[0] != '-') return unexpected(arg);
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        if (i + 1 < args.size()) return unexpected(args[i + 1]);
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return usageError("bad flag syntax: " + arg);
    // From here i points at the word after the option, which is where a separate value is read.
    ++i;

    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-out=a=b" gives the value "a=b". "-out=" gives an empty value
    // that is present, so the next word is not consumed.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto found =
        std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == name; });
    if (found == options_.end()) {
      // Looked at only after the declared options, so a command may define its own h or help.
      if (name == "h" || name == "help") {
        writeOptionList(io);
        return 0;
      }
      return usageError(fmt::format("flag provided but not defined: -{}", name));
    }
    Option& option = *found;

    // A bool takes a value only through "=". In "-keychain false" the second word is left over and
    // reported as unexpected.
    if (option.kind == Kind::Bool) {
      if (!value) {
        option.boolValue = true;
      } else if (std::optional<bool> parsed = parseBool(*value)) {
        option.boolValue = *parsed;
      } else {
        return usageError(
            fmt::format("invalid boolean value {} for -{}: parse error", quoteGoString(*value), name));
      }
      continue;
    }

    if (!value) {
      if (i == args.size()) return usageError(fmt::format("flag needs an argument: -{}", name));
      // The next word is taken even when it starts with a dash, which lets "-n -5" pass a negative
      // number.
      value = args[i++];
    }
    if (option.kind == Kind::String) {
      // A repeated option overwrites the earlier value, so the last one wins.
      option.stringValue = std::string(*value);
      continue;
    }
    std::int64_t parsed = 0;
    switch (parseInt64(*value, parsed)) {
      case IntError::None:
        option.intValue = parsed;
        break;
      case IntError::Syntax:
        return usageError(
            fmt::format("invalid value {} for flag -{}: parse error", quoteGoString(*value), name));
      case IntError::Range:
        return usageError(
            fmt::format("invalid value {} for flag -{}: value out of range", quoteGoString(*value), name));
    }
  }
  return std::nullopt;
}

void OptionSet::writeOptionList(Io& io) const {
  // Sorting pointers leaves the options themselves in place, so references already handed out keep
  // their meaning.
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const Option* option : sorted) {
    text += "  -" + option->name;
    if (option->kind == Kind::String) text += " string";
    if (option->kind == Kind::Int) text += " int";
    text += "\n    \t" + option->help;
    // A zero default is left out of the list.
    if (option->kind == Kind::Int && option->intDefault != 0)
      text += fmt::format(" (default {})", option->intDefault);
    text += "\n";
  }
  writeText(io.err, text);
}

}  // namespace qorm2
