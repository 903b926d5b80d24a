// Contains-conditions for the text filters of the configuration store: the search text is
// escaped so that its "_" and "%" match only themselves, on both engines.
#pragma once
#include <string>
#include <string_view>

#include "db/db.h"
#include "util/error.h"

namespace corvane::models {

// A condition with its bound values, to be joined into a WHERE clause.
struct Clause {
  std::string Sql;
  db::Args Args;
};

// "<column> LIKE ?" with the pattern bound and, when Escape is not empty, " ESCAPE ?" with the
// escape text bound. Column is a column reference ("name" or "t.point_id"), quoted on output.
struct LikeEscape {
  std::string Column;
  std::string Value;   // the pattern
  std::string Escape;  // one character, or empty for none

  Result<Clause> Build() const;
  // The same with " NOT LIKE ".
  Result<Clause> NegationBuild() const;
};

// The escape character doubled, then "_" and "%" each preceded by it (unless the escape character
// is that wildcard): with the backslash '50%_a\b' becomes '50\%\_a\\b'.
std::string QuoteForLikeEscape(std::string_view text, char escape = '\\');

// True where the column contains the text. SQLite: LikeEscape with ESCAPE '\'; MySQL: a plain
// LIKE, whose default escape is the backslash.
Result<Clause> ClauseExprForContain(db::Dialect dialect, std::string_view column, std::string_view text);
Result<Clause> ClauseExprForContain(const db::Executor& handle, std::string_view column, std::string_view text);

// The contains pattern "%" + QuoteForLikeEscape(text) + "%", for callers that write their own
// LIKE: they must write it as db::LikeExpr does (with ESCAPE '\' on SQLite), so that "_" and "%"
// match only themselves on both engines.
std::string QuoteForContain(std::string_view text);

}  // namespace corvane::models
