/*
 * Implements parse_flags: a Parser walks the arguments once with its index i_, sending each "--x"
 * to long_flag, each "-xyz" to short_flags and everything else to positional, and stops at the
 * first error. A flag that takes a value may consume the following argument by advancing i_. set
 * stores values under the long name, normalising booleans to "true"/"false", appending for
 * repeatable flags and replacing otherwise. On error parse_flags prints through fail with status
 * 125 and returns nothing.
 */
#include "podman/flags.h"

#include "podman/commands.h"

namespace zandrel::testhost::podman {

std::string ParsedFlags::value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  // A flag present with an empty value list also falls back.
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

namespace {

// Go's strconv.ParseBool.
std::optional<bool> parse_bool(const std::string& text) {
  // Only these exact spellings count; "yes" or "TrUe" are rejected.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return true;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return false;
  return std::nullopt;
}

std::string flag_title(const FlagSpec& spec) {
  return spec.shorthand ? std::string("-") + spec.shorthand + ", --" + spec.name : "--" + spec.name;
}

class Parser {
 public:
  Parser(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs) : args_(args), specs_(specs) {}

  // The error text, or nothing once every argument is placed.
  std::optional<std::string> run() {
    // i_ is a member so long_flag and short_flags can consume the next argument by advancing it;
    // the loop's ++i_ then steps past that argument.
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& a = args_[i_];
      // Everything after "--" is positional, even "-x"; the "--" itself is dropped.
      if (a == "--") {
        parsed_.positional.insert(parsed_.positional.end(), args_.begin() + static_cast<long>(i_) + 1, args_.end());
        break;
      }
      std::optional<std::string> error;
      // A lone "-" is neither long nor short, so it lands in positional.
      if (a.size() > 2 && a.compare(0, 2, "--") == 0)
        error = long_flag(a.substr(2));
      else if (a.size() > 1 && a[0] == '-')
        error = short_flags(a.substr(1));
      else
        parsed_.positional.push_back(a);
      if (error) return error;
    }
    return std::nullopt;
  }
  ParsedFlags& parsed() { return parsed_; }

 private:
  const FlagSpec* by_name(const std::string& name) const {
    for (const auto& s : specs_)
      if (s.name == name) return &s;
    return nullptr;
  }
  const FlagSpec* by_shorthand(char c) const {
    for (const auto& s : specs_)
      if (s.shorthand == c) return &s;
    return nullptr;
  }

  // A boolean given "=false" still stores "false", so has() is true while enabled() is false.
  std::optional<std::string> set(const FlagSpec& spec, const std::string& value) {
    if (!spec.takes_value) {
      auto b = parse_bool(value);
      if (!b)
        return "invalid argument \"" + value + "\" for \"" + flag_title(spec) +
               "\" flag: strconv.ParseBool: parsing \"" + value + "\": invalid syntax";
      parsed_.values[spec.name] = {*b ? "true" : "false"};
    } else if (spec.repeatable) {
      parsed_.values[spec.name].push_back(value);
    } else {
      parsed_.values[spec.name] = {value};
    }
    return std::nullopt;
  }

  std::optional<std::string> long_flag(const std::string& body) {
    size_t eq = body.find('=');
    // Without '=' substr(0, npos) is the whole body: "--time=5" sets time to "5", while "--time"
    // takes the next argument.
    const FlagSpec* spec = by_name(body.substr(0, eq));
    if (!spec) return "unknown flag: --" + body.substr(0, eq);
    if (eq != std::string::npos) return set(*spec, body.substr(eq + 1));
    if (!spec->takes_value) return set(*spec, "true");
    if (i_ + 1 >= args_.size()) return "flag needs an argument: --" + spec->name;
    return set(*spec, args_[++i_]);
  }

  std::optional<std::string> short_flags(const std::string& group) {
    // Example "-at 5": a is boolean and set true, then t takes a value and, with nothing left in
    // the group, consumes "5". "-t5" and "-t=5" both give "5".
    for (size_t k = 0; k < group.size(); ++k) {
      const FlagSpec* spec = by_shorthand(group[k]);
      if (!spec) return std::string("unknown shorthand flag: '") + group[k] + "' in -" + group.substr(k);
      std::string rest = group.substr(k + 1);
      if (!spec->takes_value) {
        // "-a=false" sets a and ends the group, since the rest is its value.
        if (!rest.empty() && rest[0] == '=') return set(*spec, rest.substr(1));
        if (auto error = set(*spec, "true")) return error;
        continue;
      }
      if (!rest.empty()) return set(*spec, rest[0] == '=' ? rest.substr(1) : rest);
      if (i_ + 1 >= args_.size()) return std::string("flag needs an argument: '") + group[k] + "' in -" + group[k];
      return set(*spec, args_[++i_]);
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  const std::vector<FlagSpec>& specs_;
  size_t i_ = 0;
  ParsedFlags parsed_;
};

}  // namespace

std::optional<std::string> first_given(const ParsedFlags& flags, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string value = flags.value(name);
    // The order of `names` decides which one is reported when several are given.
    if (flags.has(name) && !value.empty() && value != "false") return name;
  }
  return std::nullopt;
}

std::optional<ParsedFlags> parse_flags(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs,
                                       const std::string& command_path) {
  Parser parser(args, specs);
  if (auto error = parser.run()) {
    fail(125, *error + "\nSee 'podman " + command_path + " --help'");
    return std::nullopt;
  }
  // The parser is discarded, so its result is moved out rather than copied.
  return std::move(parser.parsed());
}

}  // namespace zandrel::testhost::podman
