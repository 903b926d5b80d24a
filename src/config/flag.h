// Command-line flags in the usual single-dash style: "-x", "--x", "-x=v", "-x v"; booleans take
// no value ("-x" is true, "-x=false" sets false). Parsing stops at the first argument that is not a
// flag, and after "--". "-h" and "-help" print the usage unless a flag of that name exists.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

class FlagSet {
 public:
  explicit FlagSet(std::string program = "corvane") : program_(std::move(program)) {}

  void SetProgram(std::string program) { program_ = std::move(program); }
  const std::string& Program() const { return program_; }

  // Registers a flag; `def` is the default the usage shows. A secret flag never shows its default.
  // Registering a name twice replaces the first one.
  void Bool(std::string name, bool def, std::string usage, std::function<void(bool)> set);
  void String(std::string name, std::string def, std::string usage, std::function<void(std::string)> set,
              bool secret = false);
  void Int(std::string name, int def, std::string usage, std::function<void(int)> set);
  void Int64(std::string name, int64_t def, std::string usage, std::function<void(int64_t)> set);

  bool Has(std::string_view name) const { return flags_.contains(std::string(name)); }

  enum class Result { Ok, Help, Error };
  // Parses the arguments after the program name. On Help the usage, on Error the error line and
  // the usage, are appended to `out`.
  Result Parse(const std::vector<std::string>& args, std::string& out);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  enum class Kind { Bool, String, Int, Int64 };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;  // default as text
    bool secret = false;
    std::function<bool(std::string_view, std::string& err)> set;  // false + err on a bad value
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Strict readers shared with the environment rules.
// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBoolText(std::string_view s);
// Decimal with an optional sign; nullopt when not a number or out of range.
std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max);
// Text in double quotes with escapes, as shown in the usage and in error messages.
std::string QuoteText(std::string_view s);

}  // namespace corvane::config
