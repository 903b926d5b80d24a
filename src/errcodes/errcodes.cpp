/*
 * Converts API error records to corvane::Error and back, with an empty message replaced by the
 * code on the way out and restored on the way in.
 */
#include "errcodes/errcodes.h"

namespace corvane::errcodes {

std::string ErrorResponse::Error() const { return ErrorMsg.empty() ? ErrorCode : ErrorMsg; }

bool ErrorResponse::Is(const ::corvane::Error& err) const { return err.Is(ErrorCode, StatusCode); }

// Message and arguments are ignored, so the same error with different placeholder values still
// matches.
bool ErrorResponse::Is(const ErrorResponse& other) const {
  return other.StatusCode == StatusCode && other.ErrorCode == ErrorCode;
}

::corvane::Error ErrorResponse::ToError() const {
  ::corvane::Error e(Error());
  e.WithCode(ErrorCode).WithStatus(StatusCode);
  if (!ErrorArgs.IsNull()) e.WithArgs(ErrorArgs);
  return e;
}

std::optional<ErrorResponse> ErrorResponse::From(const ::corvane::Error& err) {
  // The pointer refers into err, so the fields are copied out.
  const ::corvane::Error* e = err.FindCoded();
  if (e == nullptr) return std::nullopt;
  ErrorResponse r;
  r.StatusCode = e->Status();
  r.ErrorCode = e->Code();
  r.ErrorMsg = e->Message() == e->Code() ? std::string() : e->Message();
  if (e->Args()) r.ErrorArgs = *e->Args();
  return r;
}

}  // namespace corvane::errcodes
