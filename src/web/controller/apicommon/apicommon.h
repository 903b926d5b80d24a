// Pieces shared by the API controllers: reading requests "by request form" or as JSON bodies,
// the admin-only guard, CSV records, the bound of uploaded workbooks and background tasks.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "web/http/context.h"

namespace corvane::web::controller::apicommon {

// The fields of a request read by request form: a GET reads its query fields; any other method
// reads a JSON body when the content type is JSON, and form fields (body fields first, then the
// query) otherwise. The readers leave `out` unchanged for absent fields and JSON nulls.
class RequestForm {
 public:
  // record: the record's name in error texts. A JSON body that does not parse is an error.
  static Result<RequestForm> Read(const http::Context& c, std::string_view record);

  bool IsJson() const { return json_.has_value(); }
  // The parsed JSON body (any JSON value) when IsJson().
  const OrderedJson* Body() const { return json_ ? &*json_ : nullptr; }
  // True when the key is given (a JSON member that is not null, or a form field).
  bool Has(std::string_view key) const;

  Result<> Text(std::string_view key, std::string& out) const;
  Result<> Int(std::string_view key, int64_t& out) const;
  // JSON: true or false; form: the texts "1", "t", "T", "TRUE", "true", "True" and their false
  // counterparts, an empty field being false.
  Result<> Bool(std::string_view key, bool& out) const;
  // RFC 3339 text; an empty form field is the zero time.
  Result<> TimeField(std::string_view key, Time& out) const;
  // JSON: an array of texts; form: every value of the field.
  Result<> TextList(std::string_view key, std::vector<std::string>& out) const;

 private:
  RequestForm(const http::Context& c, std::string record) : c_(&c), record_(std::move(record)) {}
  const OrderedJson* Member(std::string_view key) const;
  std::optional<std::string> Field(std::string_view key) const;

  const http::Context* c_;
  std::string record_;
  std::optional<OrderedJson> json_;
};

// The body read as JSON whatever the method and content type; an empty body is "EOF".
Result<OrderedJson> ReadJsonBody(const http::Context& c);

// "json: cannot unmarshal <JSON type> into <what>"
Error TypeError(const OrderedJson& got, std::string_view what);

// Any method: the role "admin" passes; everything else ends with 403 {"msg":"permission denied"}.
http::Handler AdminOnly();

// Uploaded workbooks may hold at most this many bytes.
inline constexpr std::size_t kMaxImportFileSize = 10485760;
// 200 {"success":false,"code":"import-file-too-large","errArgs":null}; ends the request.
void ImportFileTooLarge(http::Context& c);

// Appends one CSV record: fields separated by ",", a field quoted (inner quotes doubled) when it
// holds a comma, a quote, a carriage return or a line feed, begins with white space or is "\.";
// the record ends with one line feed.
void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields);

// Runs fn in a task of its own; the caller does not wait. Tasks are kept until they end.
void Background(std::function<void()> fn);
// Waits for every background task still running (stop sequence, tests).
void WaitBackground();

}  // namespace corvane::web::controller::apicommon
