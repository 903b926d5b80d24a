/*
 * Builds the error responses of workbook operations and turns option values into sheet cells. The
 * error helpers differ only in the arguments they hand to Response.
 */
#include "service/workbook_cells.h"

#include "errcodes/errcodes.h"

namespace corvane::service {

namespace {

// The status is 200 even for an error, so a client has to go by the error code. Placeholders such
// as %d stay in the message; their values travel separately in the arguments.
std::unexpected<Error> Response(std::string_view code, std::string_view message, Value args) {
  errcodes::ErrorResponse r;
  r.StatusCode = 200;
  r.ErrorCode = std::string(code);
  r.ErrorMsg = std::string(message);
  r.ErrorArgs = std::move(args);
  return r.Fail();
}

}  // namespace

std::unexpected<Error> RowError(std::string_view code, std::string_view message, int64_t row) {
  return Response(code, message, Value(ValueMap{{"rowNumber", Value(row)}}));
}

std::unexpected<Error> SheetRowError(std::string_view code, std::string_view message, std::string_view sheet,
                                     int64_t row) {
  return Response(code, message, Value(ValueMap{{"sheetName", Value(sheet)}, {"rowNumber", Value(row)}}));
}

std::unexpected<Error> SheetError(std::string_view code, std::string_view message, std::string_view sheet) {
  return Response(code, message, Value(ValueMap{{"sheetName", Value(sheet)}}));
}

std::unexpected<Error> CodeError(std::string_view code) { return Response(code, "", Value()); }

std::vector<xlsx::Cell> ToXlsxCells(const models::Cells& cells) {
  std::vector<xlsx::Cell> out;
  out.reserve(cells.size());
  for (const Value& v : cells) {
    // Each value yields exactly one cell, with an empty one for null, so later values keep their
    // columns. Integers pass through double, which is exact only up to 2^53: 9007199254740993
    // becomes 9007199254740992.
    if (v.IsString()) out.push_back(xlsx::Cell::Text(v.AsString()));
    else if (v.IsSigned()) out.push_back(xlsx::Cell::Number(static_cast<double>(v.AsInt())));
    else if (v.IsUnsigned()) out.push_back(xlsx::Cell::Number(static_cast<double>(v.AsUint())));
    else if (v.IsFloat()) out.push_back(xlsx::Cell::Number(v.AsDouble()));
    else if (v.IsBool()) out.push_back(xlsx::Cell::Bool(v.AsBool()));
    else out.emplace_back();
  }
  return out;
}

}  // namespace corvane::service
