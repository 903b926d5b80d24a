// The one error type: a message, an optional cause ("msg: cause"), and for the API a code,
// HTTP status and arguments.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane {

class Value;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

  // This error's own message, without its causes.
  const std::string& Message() const { return message_; }
  // The full text: "msg: cause: cause of cause".
  std::string What() const;
  const Error* Cause() const { return cause_.get(); }

  // API view (ErrorResponse). A code marks an error kind; Is() compares it along the chain.
  const std::string& Code() const { return code_; }
  int Status() const { return status_; }
  const std::shared_ptr<const Value>& Args() const { return args_; }
  Error& WithCode(std::string code) { code_ = std::move(code); return *this; }
  Error& WithStatus(int status) { status_ = status; return *this; }
  Error& WithArgs(Value args);

  // True when this error or one it wraps has the given code.
  bool Is(std::string_view code) const;
  // True when this error or one it wraps has the given code and status.
  bool Is(std::string_view code, int status) const;
  // The first error along the chain with a code, or nullptr.
  const Error* FindCoded() const;

 private:
  std::string message_;
  std::string code_;
  int status_ = 0;
  std::shared_ptr<const Value> args_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...)));
}
// Wraps a cause: "message: cause".
inline std::unexpected<Error> Wrap(std::string message, const Error& cause) {
  return std::unexpected<Error>(Error(std::move(message), cause));
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
