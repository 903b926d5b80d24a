// One embedded JavaScript interpreter (Duktape, ECMAScript 5.1) for a channel's user scripts.
// The scripts get no host functions: they see only the language's own built-ins. Every run is
// bounded in time and the heap in size, so a runaway script fails its run instead of holding up
// the channel or the process. Not thread-safe: the owner runs one script at a time.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace corvane::driver::mqtt {

// An argument handed to a script function as a value, never pasted into program text.
struct ScriptArg {
  std::string Text;
  bool Json = false;  // Text is parsed as JSON inside the interpreter (a parse error fails the call)
};

class ScriptHost {
 public:
  struct Limits {
    std::chrono::milliseconds Run{5000};
    size_t Heap = 64u << 20;
  };
  static Result<std::unique_ptr<ScriptHost>> New(Limits limits);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Runs program text (the function declarations); the interpreter's error text on failure.
  Result<> Install(std::string_view program);
  // Calls the global function `name`; its result as JSON, nullopt when it is undefined.
  Result<std::optional<OrderedJson>> Call(std::string_view name, std::span<const ScriptArg> args);

  struct State;

 private:
  explicit ScriptHost(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::driver::mqtt
