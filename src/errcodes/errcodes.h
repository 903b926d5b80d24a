// The API error record. It travels as a corvane::Error (code, HTTP status, arguments) inside
// Result values, and the web server turns the error back into this record for its answer.
#pragma once
#include <optional>
#include <string>

#include "util/error.h"
#include "util/value.h"

namespace corvane::errcodes {

struct ErrorResponse {
  int StatusCode = 0;       // HTTP status of the answer
  std::string ErrorCode;    // machine-readable code, e.g. "import-file-broken"
  std::string ErrorMsg;     // message; may hold placeholders such as "(row %d)"
  Value ErrorArgs;          // values for the placeholders (usually a map); null when none

  // ErrorMsg, or ErrorCode when the message is empty.
  std::string Error() const;

  // True when err, or an error it wraps, carries this record's status and code.
  bool Is(const ::corvane::Error& err) const;
  bool Is(const ErrorResponse& other) const;

  // As an error: message Error(), code, status, and the arguments when not null.
  ::corvane::Error ToError() const;
  operator ::corvane::Error() const { return ToError(); }  // NOLINT: implicit by design
  // A failed Result carrying this record.
  std::unexpected<::corvane::Error> Fail() const { return std::unexpected<::corvane::Error>(ToError()); }

  // The record of the first error along err's chain that has a code or a status (as
  // ToError made it); nullopt when none has. A message equal to the code reads back as empty.
  static std::optional<ErrorResponse> From(const ::corvane::Error& err);

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

}  // namespace corvane::errcodes
