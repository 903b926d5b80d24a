/*
 * Parses command-line arguments against a table of named flags and renders the usage text.
 * Registering a flag stores its default as text together with a setter that turns an argument into
 * a typed value and hands it to the caller's callback. Parse walks the arguments, finds each flag
 * by name and runs its setter at once, so flags must be registered first and those before a bad
 * argument have already taken effect. The number and boolean readers report failure by result, not
 * by exception, and the strict ones are also open to other code.
 */
#include "config/flag.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace corvane::config {

// Only these exact spellings count: "yes", "on", "tRUE" and the empty string all give nullopt.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

// Syntax and Range are kept apart because the flag setters word them differently.
enum class NumError { None, Syntax, Range };

// Integer with an optional sign; base 10, or with base 0 also "0x", "0o", "0b" and a leading "0"
// for octal.
NumError ParseInteger(std::string_view s, bool base0, int64_t min, int64_t max, int64_t& out) {
  // Checked here because s[0] is read next, and again after the prefix, so that "+", "-" and "0x"
  // alone are syntax errors.
  if (s.empty()) return NumError::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" skips this and stays decimal. With base 0, "010" is 8, "-0x10" is -16 and "08" is a
  // syntax error, as 8 is no octal digit.
  if (base0 && s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return NumError::Syntax;
  // Accumulate the magnitude in unsigned arithmetic so the most negative value fits.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t mag = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return NumError::Syntax;
    if (d >= base) return NumError::Syntax;
    // Scanning goes on after an overflow so that a bad character further on still makes it a
    // syntax error: "99999999999x" is malformed, not out of range.
    if (range) continue;
    // Tests mag * base + d against the limit without computing it, as the product itself could
    // wrap. For an int the limit is 2147483647: at mag 214748364 the digit 7 still fits and 8 does
    // not. With a minus sign the limit is one higher, so 8 fits too.
    if (mag > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    mag = mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (range) return NumError::Range;
  if (neg) {
    // Two's complement negation on the unsigned value: 2147483648 becomes -2147483648 without ever
    // negating a signed number that has no positive counterpart.
    out = mag == 0 ? 0 : static_cast<int64_t>(~(mag - 1));
  } else {
    out = static_cast<int64_t>(mag);
  }
  return NumError::None;
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max) {
  int64_t v = 0;
  // Base 0 is off, so a leading zero is harmless and prefixes are refused: "010" is 10 and "0x10"
  // gives nullopt. This differs from the integer flags.
  if (ParseInteger(s, false, min, max, v) != NumError::None) return std::nullopt;
  return v;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
  // unchanged; byte 0x1b comes out as \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void FlagSet::Bool(std::string name, bool def, std::string usage, std::function<void(bool)> set) {
  // The default is kept only as text for the usage. The callback is not called with it, so the
  // caller's target must already hold that value.
  Flag f{Kind::Bool, std::move(usage), def ? "true" : "false", false, nullptr};
  f.set = [set = std::move(set)](std::string_view v, std::string& err) {
    auto b = ParseBoolText(v);
    if (!b) {
      err = "parse error";
      return false;
    }
    set(*b);
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::String(std::string name, std::string def, std::string usage, std::function<void(std::string)> set,
                     bool secret) {
  Flag f{Kind::String, std::move(usage), std::move(def), secret, nullptr};
  f.set = [set = std::move(set)](std::string_view v, std::string&) {
    set(std::string(v));
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

namespace {
template <class T, class Fn>
auto IntSetter(Fn set) {
  return [set = std::move(set)](std::string_view v, std::string& err) {
    int64_t n = 0;
    // Base 0 lets integer flags take prefixed forms, so 0x1F90 sets 8080. The callback runs only
    // for a value that was read without error.
    switch (ParseInteger(v, true, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n)) {
      case NumError::Syntax: err = "parse error"; return false;
      case NumError::Range: err = "value out of range"; return false;
      case NumError::None: break;
    }
    set(static_cast<T>(n));
    return true;
  };
}
}  // namespace

void FlagSet::Int(std::string name, int def, std::string usage, std::function<void(int)> set) {
  flags_[std::move(name)] = Flag{Kind::Int, std::move(usage), std::to_string(def), false, IntSetter<int>(std::move(set))};
}

void FlagSet::Int64(std::string name, int64_t def, std::string usage, std::function<void(int64_t)> set) {
  flags_[std::move(name)] =
      Flag{Kind::Int64, std::move(usage), std::to_string(def), false, IntSetter<int64_t>(std::move(set))};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::Bool: break;
      case Kind::String: line += " string"; break;
      case Kind::Int:
      case Kind::Int64: line += " int"; break;
    }
    // One-letter booleans keep their help on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    for (char c : f.usage) {
      // Continues a multi-line usage text under the same indent as its first line.
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    // Defaults that equal the type's zero value (false, an empty string, 0) are left out; for the
    // others only String is quoted.
    bool zero = f.kind == Kind::Bool ? f.def == "false" : f.kind == Kind::String ? f.def.empty() : f.def == "0";
    if (!zero && !f.secret) {
      if (f.kind == Kind::String) line += " (default " + QuoteText(f.def) + ")";
      else line += " (default " + f.def + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string& out) {
  // Cleared first, so after Help or Error Args() is empty and not left over from an earlier call.
  rest_.clear();
  auto fail = [&](std::string msg) {
    out += msg;
    out += '\n';
    out += Usage();
    return Result::Error;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" counts as an ordinary argument and stops the parsing.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        // Steps past the "--" so that it does not show up in Args().
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // Refuses "---x" and "-=v". Since a name cannot start with "=", the search below may begin at
    // index 1.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", s));
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=" only: "-a=b=c" gives the value "b=c". "-a=" counts as having a
    // value, the empty one, which a string flag accepts and a boolean or integer flag refuses.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only when the look-up failed, which lets a registered "h" or "help" take
      // precedence.
      if (name == "help" || name == "h") {
        out += Usage();
        return Result::Help;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    std::string err;
    if (f.kind == Kind::Bool) {
      // A boolean never takes the next argument: in "-x false" the flag becomes true and "false"
      // ends the parsing as the first remaining argument.
      if (!has_value) value = "true";
      if (!f.set(value, err)) return fail(fmt::format("invalid boolean value {} for -{}: {}", QuoteText(value), name, err));
      continue;
    }
    if (!has_value && i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "-n -1" passes -1, and even "--"
      // would be used as the value. The increment keeps it from being parsed again as a flag.
      value = args[++i];
      has_value = true;
    }
    if (!has_value) return fail(fmt::format("flag needs an argument: -{}", name));
    if (!f.set(value, err)) return fail(fmt::format("invalid value {} for flag -{}: {}", QuoteText(value), name, err));
  }
  // i is now the first argument not consumed, or args.size() when none is left, which gives an
  // empty list.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Result::Ok;
}

}  // namespace corvane::config
